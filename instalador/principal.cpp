// A entrada do instalador: a linha de comando (oito opções longas, ajuda automática, erros de uso
// com o código 2), a pasta raiz, a recusa da árvore de desenvolvimento, a confiança nos caminhos
// quando roda como root, a pasta de trabalho e o registro, e os códigos de saída de uma execução
// (Abortar: 1, Ctrl+C: 130).
#include <algorithm>

#include "core/arquivos.h"   // texto_erro
#include "core/confianca.h"  // antes de gravar ou executar qualquer coisa como root
#include "core/arquivos.h"  // texto_erro
#include "core/pastas.h"    // a pasta de trabalho que é um link, recusada
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"  // sem_controles dos argumentos citados
#include "core/console.h"
#include "core/registro.h"
#include "core/utilidades.h"
#include "install/pacote.h"  // python_do_venv: o interpretador do ambiente da raiz
#include "instalador/instalador.h"

namespace trelm {

namespace {

constexpr std::size_t LARGURA = 80;       // largura do texto da ajuda
constexpr std::size_t COLUNA_AJUDA = 24;  // onde começa a ajuda de cada opção

struct Opcao {
  std::string palavra;  // --pg-host
  std::string destino;  // pg_host
  std::string ajuda;
  bool flag;
};

// --pg-host -> pg_host, como o argparse deriva o destino.
std::string destino_de(std::string_view palavra) {
  std::size_t i = palavra.find_first_not_of('-');
  std::string d(i == std::string_view::npos ? "" : palavra.substr(i));
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

std::string maiusculas_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::vector<Opcao> opcoes() {
  const std::string sistema = so_atual();
  auto valor = [](int palavra, std::string ajuda) {
    return Opcao{texto_tabela(palavra), destino_de(texto_tabela(palavra)), std::move(ajuda), false};
  };
  std::vector<Opcao> r;
  r.push_back(valor(tx::OPCAO_PACOTE, formatar_texto<tx::AJUDA_PACOTE>(sistema)));
  r.push_back(valor(tx::OPCAO_PYTHON, texto_tabela(tx::AJUDA_PYTHON)));
  r.push_back(valor(tx::OPCAO_DESTINO, texto_tabela(tx::AJUDA_DESTINO)));
  // A ação do tx::ACAO_FLAG faz da opção uma chave sem valor.
  r.push_back(Opcao{texto_tabela(tx::OPCAO_SIM), destino_de(texto_tabela(tx::OPCAO_SIM)),
                    texto_tabela(tx::AJUDA_SIM), texto_tabela(tx::ACAO_FLAG) == "store_true"});
  r.push_back(valor(tx::OPCAO_PG_HOST, texto_tabela(tx::AJUDA_PG_HOST)));
  r.push_back(valor(tx::OPCAO_PG_PORTA, texto_tabela(tx::AJUDA_PG_PORTA)));
  r.push_back(valor(tx::OPCAO_PG_BANCO, texto_tabela(tx::AJUDA_PG_BANCO)));
  r.push_back(valor(tx::OPCAO_PG_USUARIO, texto_tabela(tx::AJUDA_PG_USUARIO)));
  return r;
}

std::string invocacao(const Opcao& o) {
  return o.flag ? o.palavra : o.palavra + " " + maiusculas_ascii(o.destino);
}

// Colunas que um texto ocupa: uma por ponto de código.
std::size_t largura(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Junta palavras em linhas de até LARGURA colunas; as seguintes começam com `recuo`.
std::string quebrar(const std::vector<std::string>& palavras, std::size_t primeira,
                    const std::string& recuo) {
  std::string r;
  std::size_t coluna = primeira;
  bool inicio = true;
  for (const auto& p : palavras) {
    if (!inicio && coluna + 1 + largura(p) > LARGURA) {
      r += "\n" + recuo;
      coluna = recuo.size();
      inicio = true;
    }
    if (!inicio) {
      r += ' ';
      ++coluna;
    }
    r += p;
    coluna += largura(p);
    inicio = false;
  }
  return r;
}

std::vector<std::string> palavras_de(std::string_view s) {
  std::vector<std::string> r;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) r.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return r;
}

std::string uso(const std::vector<Opcao>& ops) {
  std::string prog = texto_tabela(tx::ARQUIVO_LAUNCHER);
  std::vector<std::string> partes{"[-h]"};
  for (const auto& o : ops) partes.push_back("[" + invocacao(o) + "]");
  std::string cabeca = texto_tabela(tx::USO_PREFIXO) + prog + " ";
  return cabeca + quebrar(partes, cabeca.size(), std::string(cabeca.size(), ' ')) + "\n";
}

std::string ajuda(const std::vector<Opcao>& ops) {
  std::string r = uso(ops);
  r += "\n" + quebrar(palavras_de(formatar_texto<tx::DESCRICAO_PROGRAMA>(so_atual())), 0, "") +
       "\n\n";
  r += texto_tabela(tx::TITULO_OPCOES) + "\n";
  auto linha = [&](const std::string& inv, std::string_view texto) {
    std::string l = "  " + inv;
    std::string recuo(COLUNA_AJUDA, ' ');
    if (l.size() + 2 <= COLUNA_AJUDA) {
      l += std::string(COLUNA_AJUDA - l.size(), ' ');
    } else {
      l += "\n" + recuo;
    }
    r += l + quebrar(palavras_de(texto), COLUNA_AJUDA, recuo) + "\n";
  };
  linha("-h, --help", texto_tabela(tx::AJUDA_AJUDA));
  for (const auto& o : ops) linha(invocacao(o), o.ajuda);
  return r;
}

[[noreturn]] void erro_de_uso(const std::vector<Opcao>& ops, const std::string& msg) {
  try {
    // A mensagem cita argumentos como vieram da linha de comando: com os controles escapados.
    console().escrever_erro(uso(ops) + texto_tabela(tx::ARQUIVO_LAUNCHER) +
                            texto_tabela(tx::ERRO_DE_USO) + sem_controles(msg) + "\n");
    console().descarregar();
  } catch (const ConsoleFalhou&) {
    // Sem onde mostrar o erro de uso, o código ainda diz que foi um.
  }
  throw SaidaProcesso{2};
}

// -5, -5.0, -.5: valores, não opções.
bool numero_negativo(std::string_view s) {
  auto digitos = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.size() < 2 || s[0] != '-') return false;
  std::string_view resto = s.substr(1);
  std::size_t ponto = resto.find('.');
  if (ponto == std::string_view::npos) return digitos(resto);
  return digitos(resto.substr(0, ponto)) && ponto + 1 < resto.size() &&
         digitos(resto.substr(ponto + 1));
}

// Um argumento que tem cara de opção: começa com "-", não é "-" sozinho nem um número negativo,
// e só tem espaço quando traz um "=" (--destino="C:/Meus Programas").
bool parece_opcao(std::string_view s) {
  if (s.size() < 2 || s[0] != '-' || numero_negativo(s)) return false;
  if (s.find(' ') != std::string_view::npos && s.find('=') == std::string_view::npos) return false;
  return true;
}

enum class Achado { Nenhum, Ajuda, Opcao, Ambigua };

// Encontra a opção de uma palavra, exata ou por um prefixo que só uma opção tem.
Achado encontrar(const std::vector<Opcao>& ops, std::string_view palavra, std::size_t& qual,
                 std::string& candidatas) {
  if (palavra == "-h" || palavra == "--help") return Achado::Ajuda;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].palavra == palavra) {
      qual = i;
      return Achado::Opcao;
    }
  if (palavra.size() < 3 || palavra.substr(0, 2) != "--") return Achado::Nenhum;
  std::vector<std::size_t> achadas;
  bool ajuda_casa = std::string_view("--help").starts_with(palavra);
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (std::string_view(ops[i].palavra).starts_with(palavra)) achadas.push_back(i);
  std::size_t total = achadas.size() + (ajuda_casa ? 1 : 0);
  if (total == 0) return Achado::Nenhum;
  if (total > 1) {
    for (std::size_t i : achadas) candidatas += (candidatas.empty() ? "" : ", ") + ops[i].palavra;
    if (ajuda_casa) candidatas += std::string(candidatas.empty() ? "" : ", ") + "--help";
    return Achado::Ambigua;
  }
  if (ajuda_casa) return Achado::Ajuda;
  qual = achadas.front();
  return Achado::Opcao;
}

void atribuir(Args& a, const std::string& destino, std::string valor) {
  static const std::vector<std::pair<std::string_view, std::optional<std::string> Args::*>> campos =
      {{"pacote", &Args::pacote},        {"python", &Args::python},
       {"destino", &Args::destino},      {"pg_host", &Args::pg_host},
       {"pg_porta", &Args::pg_porta},    {"pg_banco", &Args::pg_banco},
       {"pg_usuario", &Args::pg_usuario}};
  for (const auto& [nome, campo] : campos)
    if (nome == destino) {
      a.*campo = std::move(valor);
      return;
    }
  throw std::logic_error("opção sem destino conhecido: " + destino);
}

void imprimir(std::string_view s) {
  console().escrever(s);
  console().escrever("\n");
  console().descarregar();
}

// A raiz como caminho absoluto e normalizado, sem a barra final (os.path.abspath).
fs::path absoluto(const fs::path& p) {
  fs::path r = fs::absolute(p).lexically_normal();
  if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
  return r;
}

// Como root, o que a execução vai gravar, ler para agir ou executar: a raiz e as pastas acima dela,
// as pastas de trabalho (e o estágio nela), de backups, do Streamlit e das skills, os
// interpretadores que podem ser escolhidos, o requirements.txt e as pastas de onde o lançador e o
// módulo rodam. O que só aparece depois (o ambiente virtual criado, o requirements.txt vindo do
// pacote) é conferido de novo onde é usado. A primeira entrada que não passa, ou nenhuma.
std::optional<confianca::Recusa> recusa_inicial(const fs::path& raiz,
                                                const std::optional<std::string>& lancador,
                                                const Args& a) {
  const Constantes& k = constantes();
  std::vector<fs::path> caminhos{
      raiz,
      raiz / caminho_de(k.PASTA_UPDATE),
      raiz / caminho_de(k.PASTA_UPDATE) / caminho_de(k.PASTA_ESTAGIO),
      raiz / caminho_de(k.PASTA_BACKUP),
      raiz / caminho_de(k.PASTAS_STREAMLIT.at(0)),
      raiz / caminho_de(texto_tabela(tx::PASTA_SKILLS)),
      raiz / caminho_de(texto_tabela(tx::ARQUIVO_REQUIREMENTS)),
      caminho_de(python_do_venv(raiz / caminho_de(texto_tabela(tx::PASTA_VENV))))};
  if (a.python && !a.python->empty()) caminhos.push_back(absoluto(caminho_de(*a.python)));
  const InterpretadorAtual& eu = interpretador_atual();
  if (!eu.caminho.empty()) caminhos.push_back(absoluto(caminho_de(eu.caminho)));
  if (lancador && !lancador->empty()) caminhos.push_back(absoluto(caminho_de(*lancador)));
  if (!arquivo_do_modulo().empty())
    caminhos.push_back(absoluto(caminho_de(arquivo_do_modulo())).parent_path());
  for (const fs::path& c : caminhos)
    if (auto r = confianca::primeira_recusa(c)) return r;
  return std::nullopt;
}

}  // namespace

Args analisar_argumentos(const std::vector<std::string>& argv) {
  const std::vector<Opcao> ops = opcoes();
  Args a;
  std::vector<std::string> sobras;  // argumentos não reconhecidos, mostrados juntos no fim
  bool so_posicionais = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (so_posicionais || !parece_opcao(arg)) {
      sobras.push_back(arg);
      continue;
    }
    if (arg == "--") {
      so_posicionais = true;
      continue;
    }
    std::size_t igual = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    std::string palavra = arg.substr(0, igual);
    std::optional<std::string> explicito;
    if (igual != std::string::npos) explicito = arg.substr(igual + 1);

    std::size_t qual = 0;
    std::string candidatas;
    switch (encontrar(ops, palavra, qual, candidatas)) {
      case Achado::Nenhum:
        sobras.push_back(arg);
        continue;
      case Achado::Ambigua:
        erro_de_uso(ops, formatar_texto<tx::OPCAO_AMBIGUA>(palavra, candidatas));
      case Achado::Ajuda:
        if (explicito)
          erro_de_uso(ops, formatar_texto<tx::OPCAO_SEM_VALOR>("-h/--help", *explicito));
        console().escrever(ajuda(ops));
        console().descarregar();
        throw SaidaProcesso{0};
      case Achado::Opcao:
        break;
    }
    const Opcao& o = ops[qual];
    if (o.flag) {
      if (explicito) erro_de_uso(ops, formatar_texto<tx::OPCAO_SEM_VALOR>(o.palavra, *explicito));
      a.sim = true;
      continue;
    }
    if (explicito) {
      atribuir(a, o.destino, *explicito);
    } else if (i + 1 < argv.size() && !parece_opcao(argv[i + 1])) {
      atribuir(a, o.destino, argv[++i]);
    } else {
      erro_de_uso(ops, formatar_texto<tx::OPCAO_PEDE_VALOR>(o.palavra));
    }
  }
  if (!sobras.empty()) {
    std::string lista;
    for (const auto& s : sobras) lista += (lista.empty() ? "" : " ") + s;
    erro_de_uso(ops, formatar_texto<tx::ARGUMENTOS_NAO_RECONHECIDOS>(lista));
  }
  return a;
}

int main_instalador(const std::optional<std::string>& raiz_dada,
                    const std::optional<std::vector<std::string>>& argv) {
  // Fora do Python não há de onde tirar os argumentos do processo: nenhum vale como lista vazia.
  Args a = analisar_argumentos(argv.value_or(std::vector<std::string>{}));

  estado().nao_interativo = a.sim;
  estado().arquivos_atualizados = false;
  estado().registro_falhou = false;
  estado_mudou();

  fs::path raiz;
  if (a.destino && !a.destino->empty())
    raiz = caminho_de(*a.destino);
  else if (raiz_dada && !raiz_dada->empty())
    raiz = caminho_de(*raiz_dada);
  else
    raiz = fs::current_path();
  raiz = absoluto(raiz);

  if (eh_pasta_dev(raiz)) {
    imprimir(texto_tabela(tx::PASTA_DESENVOLVIMENTO));
    return 2;
  }

  // Nada foi gravado ainda, nem o registro: uma pasta que outra conta pode trocar para aqui.
  if (confianca::privilegiado())
    if (auto r = recusa_inicial(raiz, raiz_dada, a)) {
      imprimir(confianca::mensagem_recusa(*r, raiz));
      return 1;
    }

  const fs::path trabalho = raiz / caminho_de(constantes().PASTA_UPDATE);
  try {
    // Um link no lugar da pasta de trabalho levaria o registro e a trava para onde ele aponta.
    op::exigir_pasta_de_trabalho(trabalho, true);
  } catch (const Abortar& e) {
    imprimir(e.what());
    return 1;
  } catch (const fs::filesystem_error& e) {
    imprimir(formatar_texto<tx::SEM_PASTA_TRABALHO>(texto_caminho(raiz), op::texto_erro(e)));
    return 1;
  }

  definir_registro(texto_caminho(trabalho / caminho_de(constantes().ARQUIVO_LOG)));

  try {
    return _instalar(raiz, a);
  } catch (const Abortar& e) {
    log("");
    log(e.what());
    // O registro só é apontado quando guarda a execução inteira.
    if (estado().log)
      log(estado().registro_falhou ? formatar_texto<tx::REGISTRO_NAO_GRAVADO>(*estado().log)
                                   : formatar_texto<tx::ONDE_ESTA_LOG>(*estado().log));
    return 1;
  } catch (const Interrupcao&) {
    // Depois do ponto sem volta da atualização, "interrompida" sozinho daria a entender que os
    // arquivos voltaram; o código continua o de uma interrupção.
    log("");
    log(texto_tabela(estado().arquivos_atualizados ? tx::INTERROMPIDO_DEPOIS_DA_ATUALIZACAO
                                                   : tx::INTERROMPIDO));
    return 130;
  }
}

}  // namespace trelm
