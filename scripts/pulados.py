"""Os testes de unidade pulados, com a razão de cada um, tirados do relatório JUnit do ctest.

    python3 scripts/pulados.py RELATORIO.xml
"""
import sys
import xml.etree.ElementTree as ET


def razao(saida):
    """A mensagem do GTEST_SKIP: as linhas depois de "Skipped", até o marcador do GoogleTest."""
    linhas = saida.splitlines()
    for i, linha in enumerate(linhas):
        if linha.rstrip().endswith("Skipped"):
            resto = []
            for seguinte in linhas[i + 1:]:
                if seguinte.startswith("["):
                    break
                if seguinte.strip():
                    resto.append(seguinte.strip())
            return " ".join(resto) or "(sem razão informada)"
    return "(sem razão informada)"


def main():
    pulados = []
    for caso in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        if caso.find("skipped") is not None:
            pulados.append((caso.get("name"), razao(caso.findtext("system-out") or "")))
    if not pulados:
        print("Nenhum teste de unidade pulado.")
    for nome, motivo in pulados:
        print(f"PULADO {nome}: {motivo}")


main()
