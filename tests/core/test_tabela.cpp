// A tabela de textos: ida e volta pelas quatro camadas, cada tipo de dano, as constantes e os
// modelos contra o número de valores que recebem.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/tabela.h"
#include "core/formato.h"

namespace trelm {
namespace gerado {
extern const std::string_view TABELA_ARMAZENADA;
Chave chave_tabela();
}  // namespace gerado

namespace {

constexpr std::string_view ALFABETO =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

std::string base85(const std::string& b) {
  std::string r;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::size_t n = std::min<std::size_t>(4, b.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j)
      v = (v << 8) | (j < n ? static_cast<unsigned char>(b[i + j]) : 0u);
    char g[5];
    for (int j = 4; j >= 0; --j, v /= 85) g[j] = ALFABETO[v % 85];
    r.append(g, n + 1);
  }
  return r;
}

std::string comprimir(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string r(n, '\0');
  compress2(reinterpret_cast<Bytef*>(r.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            s.size(), 9);
  r.resize(n);
  return r;
}

std::string cifrar(std::string b, const Chave& k) {
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<char>(static_cast<unsigned char>(b[i]) ^ k[i % 32]);
  return b;
}

// Monta um texto armazenado a partir do conteúdo "JSON" (ou qualquer byte) dado.
std::string armazenar(const std::string& conteudo, const Chave& k) {
  return base85(cifrar(comprimir(conteudo), k));
}

TEST(Tabela, IdaEVoltaPelasQuatroCamadas) {
  Chave k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // Um conteúdo cujo tamanho cifrado não é múltiplo de 4 testa o grupo curto do base85.
  for (std::string json : {R"(["a","ção",""])", R"(["x"])", R"([])", R"(["linha\n2","\u00e9"])"}) {
    auto t = decodificar_tabela(armazenar(json, k), k);
    EXPECT_EQ(Json(t), Json::parse(json)) << json;
  }
}

TEST(Tabela, DanosImpedemACarga) {
  Chave k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(200 - i);
  Chave outra = k;
  outra[5] ^= 0x40;
  std::string bom = armazenar(R"(["um","dois"])", k);
  std::string zlib_danificado = cifrar(comprimir(R"(["um","dois","tres","quatro"])"), k);
  zlib_danificado[zlib_danificado.size() / 2] ^= 0x5A;
  std::string truncado = cifrar(comprimir(R"(["um","dois"])"), k);
  truncado.resize(truncado.size() - 6);
  struct Caso {
    const char* nome;
    std::string armazenado;
    Chave chave;
  } casos[] = {
      {"outra chave", bom, outra},
      {"caractere fora do base85", std::string(bom).replace(3, 1, "\""), k},
      {"espaço no base85", std::string(bom).insert(7, " "), k},
      {"grupo de um caractere", bom + "0", k},
      {"zlib danificado", base85(zlib_danificado), k},
      {"zlib truncado", base85(truncado), k},
      {"não é UTF-8", armazenar("[\"\xC3\x28\"]", k), k},
      {"UTF-8 longo demais", armazenar("[\"\xC0\xAF\"]", k), k},
      {"não é JSON", armazenar("[\"a\",", k), k},
      {"não é lista", armazenar(R"({"a":1})", k), k},
      {"item que não é texto", armazenar(R"(["a",1])", k), k},
  };
  for (const auto& c : casos)
    EXPECT_THROW(decodificar_tabela(c.armazenado, c.chave), ErroValor) << c.nome;
}

TEST(Tabela, EmbutidaTemTodasAsEntradasEAsConstantes) {
  const auto& t = tabela();
  ASSERT_GE(t.size(), static_cast<std::size_t>(tx::TOTAL));
  EXPECT_EQ(t, decodificar_tabela(gerado::TABELA_ARMAZENADA, gerado::chave_tabela()));
  EXPECT_EQ(texto_tabela(tx::NOME_SCRIPT_PRINCIPAL), "__main__");
  EXPECT_THROW(texto_tabela(tx::TOTAL + 1000), std::out_of_range);
  const auto& k = constantes();
  EXPECT_EQ(k.PASTA_UPDATE, texto_tabela(tx::PASTA_UPDATE));
  EXPECT_EQ(k.ARQUIVO_LOG, texto_tabela(tx::ARQUIVO_LOG));
  ASSERT_EQ(k.OBRIGATORIOS.size(), 4u);
  EXPECT_EQ(k.OBRIGATORIOS[1], k.ARQUIVO_MANIFEST);
  ASSERT_EQ(k.URL_DOWNLOAD.size(), 2u);
  EXPECT_EQ(k.URL_DOWNLOAD[0],
            std::make_pair(texto_tabela(tx::SO_LINUX), texto_tabela(tx::URL_PACOTE_LINUX)));
  EXPECT_EQ(k.URL_DOWNLOAD[1],
            std::make_pair(texto_tabela(tx::SO_WINDOWS), texto_tabela(tx::URL_PACOTE_WINDOWS)));
  EXPECT_EQ(k.CHAVES_CONEXAO.size(), 8u);
  EXPECT_EQ(k.HOSTS_LOCAIS, (std::vector<std::string>{texto_tabela(tx::HOST_LOCALHOST),
                                                      texto_tabela(tx::HOST_IPV4_LOCAL),
                                                      texto_tabela(tx::HOST_IPV6_LOCAL)}));
  EXPECT_EQ(k.MARCA, texto_tabela(tx::MARCA));
  ASSERT_EQ(k.COMANDOS_PG_LINUX.size(), 4u);
  std::vector<std::size_t> passos;
  for (const auto& [chave, lista] : k.COMANDOS_PG_LINUX) passos.push_back(lista.size());
  EXPECT_EQ(passos, (std::vector<std::size_t>{2, 3, 3, 2}));
  EXPECT_TRUE(k.COMANDOS_PG_LINUX[0].second[0].tolerada);
  EXPECT_EQ(k.COMANDOS_PG_LINUX[0].second[1].cmd[2], "-y");
  EXPECT_EQ(k.COMANDOS_PG_LINUX[3].second[0].cmd[0], k.COMANDOS_PG_LINUX[3].first);
}

TEST(Tabela, ChaveDoPacoteEstavel) {
  Chave a = _chave_pacote(), b = _chave_pacote();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Chave{});
}

// Cada modelo aceita exatamente o número de valores que a tabela diz e nenhum a mais.
TEST(Tabela, ModelosRecebemOsValoresDaTabela) {
  for (int n = 0; n < tx::TOTAL; ++n) {
    int aridade = tx::ARIDADE[n];
    if (aridade < 0) continue;
    std::vector<Valor> valores;
    for (int i = 0; i < aridade; ++i) valores.emplace_back(0);
    EXPECT_NO_THROW(formatar(texto_tabela(n), valores)) << "texto " << n;
    valores.emplace_back(0);
    EXPECT_THROW(formatar(texto_tabela(n), valores), ErroValor) << "texto " << n;
  }
}

}  // namespace
}  // namespace trelm
