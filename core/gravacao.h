// A gravação ao lado: um arquivo novo é escrito junto do destino, descarregado no disco e só então
// toma o lugar dele numa troca atômica; o destino nunca fica pela metade.
//
// Sequência de uso:
//   1. ArquivoProvisorio p(destino, sufixo, so_dono, sobra);
//      cria (ou esvazia) destino+sufixo e o deixa aberto.
//   2. p.escrever(bytes);
//      quantas vezes for preciso: cada bloco segue o anterior.
//   3. p.fechar();
//      descarrega no disco (fsync) e fecha; daí em diante p.caminho() pode ser lido e conferido.
//   4. p.colocar_no_lugar();
//      troca atômica: o destino passa a ser o arquivo novo (faz o passo 3 se ele faltou).
// Antes do passo 4, p.dono_de(modelo) dá ao arquivo novo o dono e o grupo de outro caminho (o
// arquivo que ele vai substituir, ou a pasta dele), para que um instalador rodado como root não
// tire o arquivo de quem o usa.
// Para desistir, p.descartar() apaga o arquivo provisório na hora. Se o objeto é destruído sem o
// passo 4 (uma exceção no meio, por exemplo), o destino fica como estava e o provisório é apagado
// (Sobra::Apagar) ou fica no disco como foi escrito até ali (Sobra::Manter).
//
// Cada passo, inclusive descartar, passa por falhas::ponto (core/arquivos.h); a limpeza do
// destrutor não passa, porque não pode falhar.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/base.h"

namespace trelm {

class ArquivoProvisorio {
 public:
  enum class Sobra { Apagar, Manter };

  // so_dono: criado com 0600 no POSIX (no Windows o arquivo herda as permissões da pasta).
  // Lança fs::filesystem_error quando não consegue criar o arquivo, sem deixar nada no disco.
  ArquivoProvisorio(fs::path destino, std::string_view sufixo, bool so_dono,
                    Sobra sobra = Sobra::Apagar);
  ~ArquivoProvisorio();
  ArquivoProvisorio(const ArquivoProvisorio&) = delete;
  ArquivoProvisorio& operator=(const ArquivoProvisorio&) = delete;

  const fs::path& caminho() const { return provisorio_; }
  void escrever(std::string_view bytes);
  // O dono e o grupo de `modelo` (seguindo links) passam ao arquivo novo; no Windows não faz nada.
  void dono_de(const fs::path& modelo);
  void fechar();
  // Depois desta chamada o objeto não apaga mais nada.
  void colocar_no_lugar();
  void descartar();
  // Como descartar, mas um erro do sistema fica em ec (uma interrupção ainda sai como tal).
  void descartar(std::error_code& ec);

 private:
  fs::path destino_, provisorio_;
  Sobra sobra_;
  std::intptr_t descritor_;  // ver gravacao::sistema
  bool pendente_ = true;     // o provisório ainda é deste objeto
};

// Partes que dependem do sistema (gravacao_posix.cpp / gravacao_win.cpp), sem a costura.
namespace gravacao::sistema {
// O descritor do POSIX ou o HANDLE do Windows; FECHADO nos dois é -1 (INVALID_HANDLE_VALUE).
constexpr std::intptr_t FECHADO = -1;
std::intptr_t criar(const fs::path& p, bool so_dono);
void escrever(std::intptr_t d, const fs::path& p, std::string_view bytes);
// Fecha mesmo quando o descarregamento falha; lança o primeiro erro.
void sincronizar_e_fechar(std::intptr_t d, const fs::path& p);
void fechar(std::intptr_t d) noexcept;
// Substitui `para` de uma vez.
void trocar(const fs::path& de, const fs::path& para);
// O dono e o grupo de `modelo` para o arquivo `p` (que pode estar aberto em `d`, ou FECHADO).
// Quem não pode dar o arquivo a outro usuário (não é root) fica com ele como está.
void copiar_dono(const fs::path& modelo, std::intptr_t d, const fs::path& p);
}  // namespace gravacao::sistema

// O dono e o grupo de `modelo` para um arquivo já gravado (a cópia de segurança, por exemplo).
void copiar_dono(const fs::path& modelo, const fs::path& p);

}  // namespace trelm
