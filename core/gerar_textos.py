#!/usr/bin/env python3
"""Gera, na compilação, a tabela de textos do instalador.

Lê o arquivo-fonte da tabela (uma entrada por linha: número, nome, valores, texto) e grava
textos.h (constantes tx::NOME, a quantidade de valores de cada modelo, as chaves em 32 bytes)
e tabela.cpp (o texto armazenado: base85 RFC 1924 sobre XOR com a chave, sobre zlib, sobre
JSON UTF-8). A saída é gerada; ninguém a edita.
"""
import argparse
import json
import os
import re
import sys
import zlib

TOTAL = 616
LINHA = re.compile(r'^(\d+)\s+([A-Z][A-Z0-9_]*)\s+(-|\d+)\s+(.*)$')
ALFABETO = (b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
            b"!#$%&()*+-;<=>?@^_`{|}~")


def b85_rfc1924(dados: bytes) -> str:
    """Codifica como base85 RFC 1924; um último grupo de k bytes vira k + 1 caracteres."""
    saida = bytearray()
    for i in range(0, len(dados), 4):
        bloco = dados[i:i + 4]
        n = len(bloco)
        valor = int.from_bytes(bloco + b"\0" * (4 - n), "big")
        grupo = bytearray(5)
        for j in range(4, -1, -1):
            grupo[j] = ALFABETO[valor % 85]
            valor //= 85
        saida += grupo[:n + 1]
    return saida.decode("ascii")


def chave(hexa: str, nome: str) -> bytes:
    if not re.fullmatch(r"[0-9a-fA-F]{64}", hexa):
        sys.exit(f"{nome}: são precisos 64 dígitos hexadecimais")
    return bytes.fromhex(hexa)


def ler_fonte(arq, raiz, urls):
    entradas = {}
    with open(arq, encoding="utf-8") as f:
        for num, linha in enumerate(f, 1):
            linha = linha.rstrip("\n")
            if not linha.strip() or linha.lstrip().startswith("#"):
                continue
            m = LINHA.match(linha)
            if not m:
                sys.exit(f"{arq}:{num}: linha fora do formato 'número NOME valores texto'")
            n, nome, valores, texto = int(m[1]), m[2], m[3], m[4]
            if texto.startswith("@arquivo "):
                with open(os.path.join(raiz, texto[len("@arquivo "):]), encoding="utf-8") as s:
                    valor = s.read()
            elif texto.startswith("@config "):
                valor = urls[texto[len("@config "):]]
            else:
                try:
                    valor = json.loads(texto)
                except ValueError as e:
                    sys.exit(f"{arq}:{num}: texto não é uma cadeia JSON válida: {e}")
                if not isinstance(valor, str):
                    sys.exit(f"{arq}:{num}: o texto deve ser uma cadeia entre aspas")
            if n in entradas:
                sys.exit(f"{arq}:{num}: o texto {n} já foi definido")
            aridade = -1 if valores == "-" else int(valores)
            if aridade >= 0:
                achados = contar_valores(valor)
                if achados != aridade:
                    sys.exit(f"{arq}:{num}: o modelo recebe {achados} valores, a linha diz {aridade}")
            entradas[n] = (nome, aridade, valor)
    return entradas


def contar_valores(modelo: str) -> int:
    """Quantos valores um modelo com a semântica de % do Python consome."""
    return sum(1 for m in re.finditer(r"%(?:%|[-+ #0]*\d*(?:\.\d+)?[sdifrxX])", modelo)
               if m.group() != "%%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--saida", required=True)
    ap.add_argument("--raiz", required=True)
    ap.add_argument("--chave-tabela", required=True)
    ap.add_argument("--chave-pacote", required=True)
    ap.add_argument("--url-linux", required=True)
    ap.add_argument("--url-windows", required=True)
    ap.add_argument("--url-postgres", required=True)
    ap.add_argument("fonte")
    a = ap.parse_args()
    kt = chave(a.chave_tabela, "chave da tabela")
    kp = chave(a.chave_pacote, "chave do pacote")
    urls = {"URL_LINUX": a.url_linux, "URL_WINDOWS": a.url_windows, "URL_POSTGRES": a.url_postgres}
    entradas = ler_fonte(a.fonte, a.raiz, urls)

    nomes = {}
    for n, (nome, _, _) in entradas.items():
        if nome in nomes:
            sys.exit(f"o nome {nome} é usado pelos textos {nomes[nome]} e {n}")
        nomes[nome] = n
    faltam = [n for n in range(TOTAL) if n not in entradas]
    if faltam:
        sys.exit(f"faltam {len(faltam)} textos na tabela (o primeiro: {faltam[0]})")
    fora = [n for n in entradas if n >= TOTAL]
    if fora:
        sys.exit(f"o texto {fora[0]} passa do último número ({TOTAL - 1})")
    tabela = [entradas[n][2] for n in range(TOTAL)]

    dados = json.dumps(tabela, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    comprimido = zlib.compress(dados, 9)
    cifrado = bytes(b ^ kt[i % 32] for i, b in enumerate(comprimido))
    armazenado = b85_rfc1924(cifrado)

    os.makedirs(a.saida, exist_ok=True)
    h = ["// Gerado por core/gerar_textos.py a partir da tabela de textos. Não edite.",
         "#pragma once", "#include <array>", "#include <cstdint>", "", "namespace trelm::tx {"]
    for n in sorted(entradas):
        h.append(f"inline constexpr int {entradas[n][0]} = {n};")
    h.append(f"inline constexpr int TOTAL = {TOTAL};")
    aridades = ", ".join(str(entradas[n][1]) for n in range(TOTAL))
    h.append("// Quantos valores cada modelo recebe; -1 para textos que não são modelos.")
    h.append(f"inline constexpr std::array<int, TOTAL> ARIDADE{{{aridades}}};")
    h.append("}  // namespace trelm::tx")
    escrever(os.path.join(a.saida, "textos.h"), "\n".join(h) + "\n")

    partes = [armazenado[i:i + 100] for i in range(0, len(armazenado), 100)]
    # "?" vai escapado para que nenhum trígrafo apareça no literal.
    literal = "\n".join('    "' + p.replace("?", "\\?") + '"' for p in partes)
    def bytes_cpp(k):
        return ", ".join(str(b) for b in k)
    cpp = f"""// Gerado por core/gerar_textos.py a partir da tabela de textos. Não edite.
#include <array>
#include <cstdint>
#include <string_view>

namespace trelm::gerado {{
extern const std::string_view TABELA_ARMAZENADA;
const std::string_view TABELA_ARMAZENADA =
{literal};

// Cada byte de chave é uma constante à parte; as chaves só existem montadas em tempo de execução.
std::array<std::uint8_t, 32> chave_tabela();
std::array<std::uint8_t, 32> chave_tabela() {{ return {{{bytes_cpp(kt)}}}; }}
std::array<std::uint8_t, 32> chave_pacote();
std::array<std::uint8_t, 32> chave_pacote() {{ return {{{bytes_cpp(kp)}}}; }}
}}  // namespace trelm::gerado
"""
    escrever(os.path.join(a.saida, "tabela.cpp"), cpp)


def escrever(caminho, conteudo):
    try:
        with open(caminho, encoding="utf-8") as f:
            if f.read() == conteudo:
                return
    except OSError:
        pass
    with open(caminho, "w", encoding="utf-8") as f:
        f.write(conteudo)


if __name__ == "__main__":
    main()
