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

// A saída do script lida bloco a bloco, guardando só o que a resposta usa: a última linha que
// começa com a marca (até LIMITE_RESPOSTA bytes; maior, ela conta como uma resposta ilegível) e o
// fim do texto para a mensagem de falha. Assim um script que escreve sem fim não esgota a memória.
// As quebras de linha são as de dividir_linhas, vistas nos bytes: LF, CR, VT, FF, FS, GS, RS e,
// em UTF-8, NEL (C2 85), LS e PS (E2 80 A8/A9).
class LeitorResposta {
 public:
  static constexpr std::size_t LIMITE_RESPOSTA = std::size_t{4} << 20;
  // Bytes do fim guardados para a mensagem: muito mais que CAUDA_MENSAGEM caracteres.
  static constexpr std::size_t CAUDA_BYTES = 16 * 1024;

  explicit LeitorResposta(std::string marca) : marca_(std::move(marca)) {}

  void receber(std::string_view bloco) {
    guardar_cauda(bloco);
    for (char ch : bloco) {
      const auto c = static_cast<unsigned char>(ch);
      const bool quebra =
          (c >= '\n' && c <= '\r') || (c >= 0x1c && c <= 0x1e) ||
          (c == 0x85 && anterior_[1] == 0xc2) ||
          ((c == 0xa8 || c == 0xa9) && anterior_[1] == 0x80 && anterior_[0] == 0xe2);
      anterior_[0] = anterior_[1];
      anterior_[1] = c;
      if (quebra) {
        fechar_linha(c >= 0x80 ? (c == 0x85 ? 1 : 2) : 0);
        continue;
      }
      if (descartada_) continue;
      if (linha_.size() < marca_.size()) {
        linha_.push_back(ch);
        descartada_ = marca_.compare(0, linha_.size(), linha_) != 0;
      } else if (linha_.size() < marca_.size() + LIMITE_RESPOSTA) {
        linha_.push_back(ch);
      } else {
        longa_ = true;
      }
    }
  }

  // A resposta: a última linha com a marca (também a que ficou sem quebra no fim), lida como
  // JSON; nenhuma quando não houve linha com a marca ou o JSON dela não se lê.
  std::optional<Json> resposta() {
    fechar_linha(0);
    if (!ultima_) return std::nullopt;
    Json r = Json::parse(decodificar(*ultima_), nullptr, false);
    if (r.is_discarded()) return std::nullopt;
    return r;
  }

  // O texto inteiro aparado, dos últimos bytes guardados.
  std::string aparado() const { return aparar(decodificar(antes_ + brancos_)); }

 private:
  // `sobra`: os bytes da quebra de mais de um byte que já entraram na linha (NEL, LS, PS).
  void fechar_linha(std::size_t sobra) {
    if (!descartada_ && linha_.size() >= marca_.size()) {
      if (sobra > 0 && linha_.size() >= marca_.size() + sobra) linha_.resize(linha_.size() - sobra);
      ultima_ = longa_ ? std::string() : linha_.substr(marca_.size());
    }
    linha_.clear();
    descartada_ = longa_ = false;
  }

  // O fim do texto: `antes_` vai até o último byte que não é espaço do ASCII, `brancos_` é o que
  // veio depois dele; os dois limitados a CAUDA_BYTES, o suficiente para aparar e cortar.
  void guardar_cauda(std::string_view bloco) {
    const auto espaco = [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    };
    std::size_t fim = bloco.size();
    while (fim > 0 && espaco(bloco[fim - 1])) --fim;
    if (fim > 0) {
      antes_ += brancos_;
      antes_.append(bloco.substr(0, fim));
      brancos_.clear();
      cortar(antes_);
    }
    brancos_.append(bloco.substr(fim));
    cortar(brancos_);
  }
  static void cortar(std::string& s) {
    if (s.size() > 2 * CAUDA_BYTES) s.erase(0, s.size() - CAUDA_BYTES);
  }

  std::string marca_;
  std::string linha_;        // o começo da linha atual e, se ela começa com a marca, a linha
  bool descartada_ = false;  // a linha atual não começa com a marca
  bool longa_ = false;       // a linha com a marca passou de LIMITE_RESPOSTA
  unsigned char anterior_[2] = {0, 0};
  std::optional<std::string> ultima_;  // o que vem depois da marca na última linha com ela
  std::string antes_, brancos_;
};

}  // namespace

Json chamar_helper(const std::string& py, const std::string& script, const Json& dados,
                   const fs::path& cwd, const std::optional<Chave>& chave) {
  Pedido p;
  // O começo comum (o script sai quando o instalador morre) vem antes do script pedido.
  p.cmd = {py,   "-I",
           "-X", texto_tabela(tx::OPCAO_X_UTF8),
           "-c", texto_tabela(tx::SCRIPT_VIGIA_PAI) + "\n" + script};
  p.cwd = cwd;
  p.entrada = Fluxo::Canal;
  if (chave) p.dados_entrada = hexadecimal(*chave) + "\n";
  // Uma linha só, em ASCII puro: tudo fora do ASCII vai como \u (pares além do plano básico), e
  // um byte de caminho que não é UTF-8 como o substituto que o script lê de volta como o byte.
  p.dados_entrada += linha_json_ascii(dados) + "\n";
  p.saida = Fluxo::Canal;
  p.erros = Fluxo::Herdar;  // avisos e rastros do script aparecem direto para o usuário
  LeitorResposta leitor(constantes().MARCA);
  p.ao_ler = [&](std::string_view bloco) { leitor.receber(bloco); };

  Resultado r = rodar(p);
  if (r.erro_inicio)
    return falha(formatar_texto<tx::HELPER_SEM_INTERPRETADOR>(py, r.erro_inicio->message()));

  // A linha de resposta mais próxima do fim é a única que vale, mesmo com o JSON ilegível.
  if (auto resposta = leitor.resposta()) return *resposta;
  const std::string resto = leitor.aparado();
  if (resto.empty()) return falha(formatar_texto<tx::HELPER_SEM_RESPOSTA>(r.codigo));
  return falha(ultimos_caracteres(resto, CAUDA_MENSAGEM));
}

}  // namespace trelm
