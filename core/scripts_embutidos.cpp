// O executor dos scripts embutidos: um interpretador isolado por pedido, a chave e o pedido na
// entrada padrão, a resposta na última linha da saída que começa com MARCA.
#include "core/tabela.h"
#include "core/formato.h"
#include "core/unicode.h"
#include "core/processos.h"
#include "core/bytes_caminho.h"  // a linha do pedido, com os caminhos byte a byte

namespace trelm {

namespace {

constexpr std::size_t CAUDA_MENSAGEM = 800;  // caracteres do fim da saída numa falha

Json falha(const std::string& mensagem) {
  Json r = Json::object();
  r["ok"] = false;
  r[texto_tabela(tx::CHAVE_MENSAGEM)] = mensagem;
  return r;
}

std::string hexadecimal(const Chave& chave) {
  static constexpr char DIGITOS[] = "0123456789abcdef";
  std::string s;
  for (auto b : chave) {
    s += DIGITOS[b >> 4];
    s += DIGITOS[b & 0xF];
  }
  return s;
}

// Os últimos n caracteres (pontos de código, não bytes) de um texto UTF-8.
std::string ultimos_caracteres(const std::string& s, std::size_t n) {
  std::size_t i = s.size(), contados = 0;
  while (i > 0 && contados < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++contados;
  }
  return s.substr(i);
}

}  // namespace

Json chamar_helper(const std::string& py, const std::string& script, const Json& dados,
                   const fs::path& cwd, const std::optional<Chave>& chave) {
  Pedido p;
  p.cmd = {py, "-I", "-X", texto_tabela(tx::OPCAO_X_UTF8), "-c", script};
  p.cwd = cwd;
  p.entrada = Fluxo::Canal;
  if (chave) p.dados_entrada = hexadecimal(*chave) + "\n";
  // Uma linha só, em ASCII puro: tudo fora do ASCII vai como \u (pares além do plano básico), e
  // um byte de caminho que não é UTF-8 como o substituto que o script lê de volta como o byte.
  p.dados_entrada += linha_json_ascii(dados) + "\n";
  p.saida = Fluxo::Canal;
  p.erros = Fluxo::Herdar;  // avisos e rastros do script aparecem direto para o usuário

  Resultado r = rodar(p);
  if (r.erro_inicio)
    return falha(formatar_texto<tx::HELPER_SEM_INTERPRETADOR>(py, r.erro_inicio->message()));

  std::string texto = decodificar(r.saida);
  const std::string& marca = constantes().MARCA;
  auto linhas = dividir_linhas(texto);
  for (auto it = linhas.rbegin(); it != linhas.rend(); ++it) {
    if (it->compare(0, marca.size(), marca) != 0) continue;
    Json resposta = Json::parse(it->substr(marca.size()), nullptr, false);
    if (!resposta.is_discarded()) return resposta;
    break;  // a linha de resposta mais próxima do fim é a única que vale
  }
  std::string resto = aparar(texto);
  if (resto.empty()) return falha(formatar_texto<tx::HELPER_SEM_RESPOSTA>(r.codigo));
  return falha(ultimos_caracteres(resto, CAUDA_MENSAGEM));
}

}  // namespace trelm
