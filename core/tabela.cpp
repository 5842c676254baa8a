// A tabela de textos embutida, as constantes montadas a partir dela e o estado da execução.
// A tabela é decodificada uma vez, na carga do módulo; depois disso nada a altera.
#include <zlib.h>  // inflar a tabela

#include "core/console.h"
#include "core/tabela.h"

namespace trelm {

namespace gerado {
extern const std::string_view TABELA_ARMAZENADA;
Chave chave_tabela();
Chave chave_pacote();
}  // namespace gerado

namespace {

// Conjunto de caracteres do base85 da RFC 1924, na ordem dos dígitos.
constexpr std::string_view ALFABETO_85 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

}  // namespace

std::string base85_para_bytes(std::string_view texto) {
  std::array<int, 256> digito;
  digito.fill(-1);
  for (std::size_t i = 0; i < ALFABETO_85.size(); ++i)
    digito[static_cast<unsigned char>(ALFABETO_85[i])] = static_cast<int>(i);
  if (texto.size() % 5 == 1) throw ErroValor("base85: último grupo com um só caractere");
  std::string bytes;
  bytes.reserve(texto.size() / 5 * 4 + 4);
  for (std::size_t i = 0; i < texto.size(); i += 5) {
    std::size_t k = std::min<std::size_t>(5, texto.size() - i);
    std::uint64_t valor = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      int d = 84;  // um grupo curto é completado com o maior dígito
      if (j < k) {
        d = digito[static_cast<unsigned char>(texto[i + j])];
        if (d < 0)
          throw ErroValor("base85: caractere inválido na posição " + std::to_string(i + j));
      }
      valor = valor * 85 + static_cast<std::uint64_t>(d);
    }
    if (valor > 0xFFFFFFFFu) throw ErroValor("base85: grupo fora do intervalo");
    for (std::size_t j = 0; j + 1 < k; ++j)
      bytes.push_back(static_cast<char>((valor >> (24 - 8 * j)) & 0xFF));
  }
  return bytes;
}

std::string inflar(const std::string& dados) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ErroValor("zlib: não foi possível iniciar");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dados.data()));
  z.avail_in = static_cast<uInt>(dados.size());
  std::string saida;
  char bloco[64 * 1024];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(bloco);
    z.avail_out = sizeof bloco;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      std::string motivo = z.msg ? z.msg : "fluxo danificado";
      inflateEnd(&z);
      throw ErroValor("zlib: " + motivo);
    }
    saida.append(bloco, sizeof bloco - z.avail_out);
  } while (r != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  if (r != Z_STREAM_END) throw ErroValor("zlib: fluxo incompleto");
  return saida;
}

namespace {

// UTF-8 estrito: sequências mais longas que o necessário, substitutos e valores acima de
// U+10FFFF são recusados, como faz o decodificador do Python.
void conferir_utf8(std::string_view s) {
  auto cont = [&](std::size_t i) { return i < s.size() && (s[i] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      throw ErroValor("UTF-8 inválido na posição " + std::to_string(i));
    }
    for (std::size_t j = 1; j < n; ++j) {
      if (!cont(i + j)) throw ErroValor("UTF-8 inválido na posição " + std::to_string(i));
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    }
    static constexpr char32_t minimo[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimo[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw ErroValor("UTF-8 inválido na posição " + std::to_string(i));
    i += n;
  }
}

std::vector<std::string> g_tabela;
Constantes g_constantes;
Estado g_estado;
std::function<void()> g_gancho_estado;

Constantes montar_constantes() {
  Constantes k;
  k.URL_DOWNLOAD = {{texto_tabela(tx::SO_LINUX), texto_tabela(tx::URL_PACOTE_LINUX)},
                    {texto_tabela(tx::SO_WINDOWS), texto_tabela(tx::URL_PACOTE_WINDOWS)}};
  k.PASTA_UPDATE = texto_tabela(tx::PASTA_UPDATE);
  k.PASTA_BACKUP = texto_tabela(tx::PASTA_BACKUP);
  k.PASTA_ESTAGIO = texto_tabela(tx::PASTA_ESTAGIO);
  k.PREFIXO_ANTIGO = texto_tabela(tx::PREFIXO_ANTIGO);
  k.ARQUIVO_LOG = texto_tabela(tx::ARQUIVO_LOG);
  k.ARQUIVO_MANIFEST = texto_tabela(tx::ARQUIVO_MANIFEST);
  k.OBRIGATORIOS = {texto_tabela(tx::SCRIPT_PRINCIPAL), k.ARQUIVO_MANIFEST,
                    texto_tabela(tx::PASTA_BINARIOS), texto_tabela(tx::ITEM_REQUISITOS)};
  k.PASTAS_STREAMLIT = {texto_tabela(tx::PASTA_STREAMLIT), texto_tabela(tx::PASTA_STREAMLIT_ALT),
                        texto_tabela(tx::PASTA_STREAMLIT_PACOTE)};
  k.IGNORAR = {texto_tabela(tx::IGNORAR_NOME)};
  k.PG_WINGET_ID = texto_tabela(tx::PG_WINGET_ID);
  k.PG_DOWNLOAD = texto_tabela(tx::PG_DOWNLOAD);
  k.MARCA = texto_tabela(tx::MARCA);
  for (int n = tx::CHAVE_DIALETO; n <= tx::CHAVE_URL; ++n)
    k.CHAVES_CONEXAO.push_back(texto_tabela(n));
  k.PARAM_INICIALIZACAO = texto_tabela(tx::PARAM_INICIALIZACAO);
  k.HOSTS_LOCAIS = {texto_tabela(tx::HOST_LOCALHOST), texto_tabela(tx::HOST_IPV4_LOCAL),
                    texto_tabela(tx::HOST_IPV6_LOCAL)};
  // Comandos de instalação do PostgreSQL por gerenciador de pacotes, na ordem em que rodam.
  auto com_dnf = [&](const std::string& prog) {
    return std::vector<PassoPg>{
        {{prog, texto_tabela(tx::PALAVRA_INSTALL), "-y", texto_tabela(tx::PACOTE_PG_SERVER),
          texto_tabela(tx::PACOTE_PG_CONTRIB)},
         false},
        {{texto_tabela(tx::PROGRAMA_PG_SETUP), texto_tabela(tx::OPCAO_PG_INITDB)}, true},
        {{texto_tabela(tx::PROGRAMA_SYSTEMCTL), texto_tabela(tx::PALAVRA_ENABLE),
          texto_tabela(tx::OPCAO_NOW), texto_tabela(tx::NOME_SERVICO_PG)},
         false}};
  };
  k.COMANDOS_PG_LINUX = {
      {texto_tabela(tx::GERENCIADOR_APT),
       {{{texto_tabela(tx::PROGRAMA_APT_GET), texto_tabela(tx::PALAVRA_UPDATE)}, true},
        {{texto_tabela(tx::PROGRAMA_APT_GET), texto_tabela(tx::PALAVRA_INSTALL), "-y",
          texto_tabela(tx::NOME_SERVICO_PG), texto_tabela(tx::PACOTE_PG_CONTRIB)},
         false}}},
      {texto_tabela(tx::GERENCIADOR_DNF), com_dnf(texto_tabela(tx::GERENCIADOR_DNF))},
      {texto_tabela(tx::GERENCIADOR_YUM), com_dnf(texto_tabela(tx::GERENCIADOR_YUM))},
      {texto_tabela(tx::GERENCIADOR_ZYPPER),
       {{{texto_tabela(tx::GERENCIADOR_ZYPPER), texto_tabela(tx::OPCAO_ZYPPER_NAO_INTERATIVO),
          texto_tabela(tx::PALAVRA_INSTALL), texto_tabela(tx::PACOTE_PG_SERVER),
          texto_tabela(tx::PACOTE_PG_CONTRIB)},
         false},
        {{texto_tabela(tx::PROGRAMA_SYSTEMCTL), texto_tabela(tx::PALAVRA_ENABLE),
          texto_tabela(tx::OPCAO_NOW), texto_tabela(tx::NOME_SERVICO_PG)},
         false}}},
  };
  k.HELPER_EXTRAIR = texto_tabela(tx::HELPER_EXTRAIR);
  k.HELPER_BANCO = texto_tabela(tx::HELPER_BANCO);
  return k;
}

}  // namespace

std::vector<std::string> decodificar_tabela(std::string_view armazenado, const Chave& chave) {
  std::string d = base85_para_bytes(armazenado);
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<char>(static_cast<unsigned char>(d[i]) ^ chave[i % chave.size()]);
  std::string texto = inflar(d);
  conferir_utf8(texto);
  Json valor;
  try {
    valor = Json::parse(texto);
  } catch (const Json::parse_error& e) {
    throw ErroValor(std::string("a tabela de textos não é JSON: ") + e.what());
  }
  if (!valor.is_array()) throw ErroValor("a tabela de textos não é uma lista");
  std::vector<std::string> textos;
  textos.reserve(valor.size());
  for (const auto& e : valor) {
    if (!e.is_string()) throw ErroValor("a tabela de textos tem um item que não é texto");
    textos.push_back(e.get<std::string>());
  }
  return textos;
}

void carregar_tabela() {
  if (!g_tabela.empty()) return;
  auto textos = decodificar_tabela(gerado::TABELA_ARMAZENADA, gerado::chave_tabela());
  if (textos.size() < static_cast<std::size_t>(tx::TOTAL))
    throw ErroValor("a tabela de textos tem " + std::to_string(textos.size()) +
                    " entradas; são precisas " + std::to_string(tx::TOTAL));
  g_tabela = std::move(textos);
  try {
    g_constantes = montar_constantes();
  } catch (...) {
    g_tabela.clear();
    throw;
  }
}

const std::vector<std::string>& tabela() { return g_tabela; }

const std::string& texto_tabela(int n) { return g_tabela.at(static_cast<std::size_t>(n)); }

Chave _chave_pacote() { return gerado::chave_pacote(); }

const Constantes& constantes() { return g_constantes; }

Estado& estado() { return g_estado; }

void definir_gancho_estado(std::function<void()> gancho) { g_gancho_estado = std::move(gancho); }

void estado_mudou() {
  if (g_gancho_estado) g_gancho_estado();
}

}  // namespace trelm
