// A confiança num caminho antes de agir nele com poder de root: cada entrada do caminho, da raiz
// do sistema até o fim e passando pelos destinos dos links, tem de ser de quem roda ou do root e
// não pode ser trocada por outra conta. Como o modo estrito de um servidor de shell seguro e as
// ferramentas do sistema que recusam uma "passagem insegura" por uma pasta alheia.
//
// A regra de cada entrada (dono e permissões no POSIX, dono e lista de acesso no Windows) é pura e
// fica aqui, para que os testes do Linux cubram também a do Windows; a leitura da entrada no
// disco fica em confianca_posix.cpp / confianca_win.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base.h"

namespace trelm::confianca {

// Quem roda pode tudo na máquina (root no POSIX, administrador com elevação no Windows): só então
// uma pasta alheia vira perigo, e a execução confere o caminho antes de usá-lo.
bool privilegiado();

// O que outras contas (nem o root nem quem roda) podem fazer com uma entrada.
enum class Gravacao {
  Ninguem,
  // Só criar nomes novos, sem trocar nem apagar os que já estão (uma pasta com o bit sticky, como
  // /tmp; a raiz C:\ do Windows, onde qualquer um cria pastas): serve numa pasta acima do que se
  // usa, porque o que vem depois dela é conferido também.
  SoAcrescentar,
  Outros,
};

// Uma entrada vista sem seguir links.
struct Inspecao {
  enum class Tipo { Ausente, Pasta, Link, Outro };
  Tipo tipo = Tipo::Ausente;
  bool dono_confiavel = false;  // o root (os administradores) ou quem roda
  Gravacao gravacao = Gravacao::Ninguem;
  std::string dono;  // como mostrar: "trelm_app (uid 999)"
  std::string modo;  // "0775"; no Windows, quem mais pode gravar
  fs::path alvo;     // o destino de um link, como está escrito nele
};

// Uma entrada em que não se pode confiar, e por quê, para a mensagem.
struct Recusa {
  fs::path caminho;
  std::string dono;
  std::string modo;
};

using Inspecionar = std::function<Inspecao(const fs::path&)>;

// A primeira entrada do caminho absoluto `p` em que não se pode confiar, ou nenhuma. Percorre os
// componentes um a um a partir da raiz do sistema; um link é trocado pelo seu destino ali mesmo,
// componente por componente, e o próprio link conta como entrada. Uma entrada que falta passa
// (quem roda é quem a cria, numa pasta que passou). A entrada final não tem a folga de
// Gravacao::SoAcrescentar: nela o instalador grava ou dela ele executa.
std::optional<Recusa> primeira_recusa(const fs::path& p, const Inspecionar& inspecionar);
// O mesmo, com a entrada lida do disco.
std::optional<Recusa> primeira_recusa(const fs::path& p);

// A mensagem da recusa (rodando com privilégio): o caminho, o dono, o modo e como seguir. Uma
// entrada da raiz do produto (ou ela mesma) ganha a dica de entregar a árvore inteira; outra, só
// ela.
std::string mensagem_recusa(const Recusa& r, const fs::path& raiz);
// Lança Abortar com a mensagem quando quem roda tem privilégio e `p` não passa.
void exigir(const fs::path& p, const fs::path& raiz);

// --- As regras puras de cada sistema -------------------------------------------------------------

// POSIX: o que outras contas podem fazer com uma entrada de modo `modo` e grupo `gid`. Gravação do
// grupo 0 (o do root) não conta; numa pasta com o bit sticky, a gravação de outros só acrescenta.
// Com uma lista de acesso estendida os bits do grupo são a máscara dela, que pode valer para
// qualquer conta: aí a gravação do grupo conta sempre.
Gravacao gravacao_posix(std::uint32_t modo, std::uint32_t gid, bool pasta, bool acl_estendida);

// Windows: os direitos de acesso a arquivos que dão a alguém o poder de mudar uma entrada (os
// números do SDK; confianca_win.cpp confere que são os mesmos).
namespace direito {
constexpr std::uint32_t GRAVAR_DADOS = 0x2;  // numa pasta: criar arquivos
constexpr std::uint32_t ACRESCENTAR = 0x4;   // numa pasta: criar pastas
constexpr std::uint32_t APAGAR_FILHO = 0x40;
constexpr std::uint32_t APAGAR = 0x10000;
constexpr std::uint32_t MUDAR_ACESSO = 0x40000;
constexpr std::uint32_t MUDAR_DONO = 0x80000;
constexpr std::uint32_t GENERICO_TUDO = 0x10000000;
constexpr std::uint32_t GENERICO_GRAVAR = 0x40000000;
}  // namespace direito

// Uma entrada da lista de acesso (ACE), já com a conta julgada.
struct Ace {
  bool permite = true;           // do tipo que concede (as que negam só tiram)
  bool so_heranca = false;       // vale só para o que for criado dentro, não para a entrada
  bool conta_confiavel = false;  // administradores, o sistema, o instalador do Windows, quem roda
  std::uint32_t mascara = 0;
  std::string conta;  // como mostrar: "BUILTIN\Usuários (S-1-5-32-545)"
};
// `sem_lista`: a entrada não tem lista de acesso nenhuma, o que no Windows dá tudo a todos.
// `contas` recebe as contas de fora que podem mudar a entrada.
Gravacao gravacao_acl(const std::vector<Ace>& aces, bool sem_lista, bool pasta,
                      std::vector<std::string>* contas = nullptr);

// A parte de cada sistema (confianca_posix.cpp / confianca_win.cpp): a entrada lida sem seguir
// links, julgada pelas regras acima.
namespace sistema {
Inspecao inspecionar(const fs::path& p);
}

}  // namespace trelm::confianca
