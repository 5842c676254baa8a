// A camada de arquivos do instalador: as operações (op::) e a costura por onde cada uma passa
// (falhas::), que por ser a única porta para o disco é também o ponto de injeção de falhas.
//
// Quem muda arquivos da instalação (a atualização da raiz, as skills, o arquivo de
// segredos, o download) passa por aqui ou pela gravação ao lado de core/gravacao.h, que também
// passa pela costura; fs:: e as chamadas do sistema ficam abaixo dela, em op::sistema
// (arquivos_posix.cpp / arquivos_win.cpp). Como numa tabela de chamadas do sistema, a mesma
// entrada serve de camada do sistema operacional e de lugar onde um teste faz o sistema falhar.
//
// Cada operação chama falhas::ponto() antes de agir: ele conta a chamada, atende um Ctrl+C
// pendente e, quando um teste armou a k-ésima chamada, falha ali com um erro do sistema ou com
// Interrupcao. Um teste conta as operações de um trabalho e o repete falhando em cada uma:
//   falhas::zerar();  ...rodar...;  long n = falhas::chamadas();             // contar
//   falhas::armar(k, falhas::Falha::Sistema);  ...rodar...;  falhas::zerar();  // a k-ésima
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base.h"

namespace trelm::falhas {

enum class Falha { Sistema, Interrupcao };

// Zera o contador e desarma.
void zerar();
// A k-ésima chamada (a partir de 1, contada desde zerar) falha do modo pedido; só uma vez.
void armar(long k, Falha f);
long chamadas();
// Chamado com (número da chamada, operação, caminho) a cada ponto; vazio desliga.
void definir_observador(std::function<void(long, std::string_view, const fs::path&)> obs);

void ponto(std::string_view operacao, const fs::path& caminho);

}  // namespace trelm::falhas

namespace trelm::op {

// Uma entrada de pasta, com o tipo já apurado (links seguidos em `pasta` e `arquivo`).
struct Entrada {
  std::string nome;  // UTF-8
  bool pasta = false;
  bool arquivo = false;  // arquivo comum
  bool link = false;
};

// Testes de caminho. Não existir não é erro; qualquer outra falha do sistema é.
bool existe(const fs::path& p);  // qualquer entrada, links quebrados inclusive
bool eh_pasta(const fs::path& p);
bool eh_arquivo(const fs::path& p);
bool eh_link(const fs::path& p);

std::vector<Entrada> listar(const fs::path& pasta);
std::uintmax_t tamanho(const fs::path& p);
fs::file_time_type mtime(const fs::path& p);
void criar_pastas(const fs::path& p);  // com os pais; existir não é erro
void criar_pasta(const fs::path& p);   // só ela; existir é erro
// Conteúdo, hora de modificação e bits de permissão (0444 fica 0444); substitui um arquivo ou
// link que esteja em `d` como entrada, sem nunca gravar através de um link.
void copiar_arquivo(const fs::path& o, const fs::path& d);
// O texto de destino de um link (no Windows, de um link simbólico ou junção; vazio num ponto de
// reparação de outro tipo), sem segui-lo.
fs::path ler_link(const fs::path& p);
// Recria em `d` o link `o` tal como é (o mesmo destino, quebrado ou não, e no Windows o mesmo
// ponto de reparação), substituindo um arquivo ou link que esteja em `d`; `o` nunca é seguido.
void copiar_link(const fs::path& o, const fs::path& d);
// Bits de permissão e hora de modificação de uma pasta (depois de copiado o conteúdo).
void copiar_atributos_pasta(const fs::path& o, const fs::path& d);
void renomear(const fs::path& o, const fs::path& d);
// Um segundo nome `d` (que não existe) para o arquivo comum `o`: os mesmos bytes, bits e horas,
// sem copiar nada. Falha onde não há como (outro sistema de arquivos, FAT, limite de links,
// permissão; no Windows também num arquivo somente leitura, cujo atributo é um só para os dois
// nomes e apagar um deles o tiraria do outro): quem chama copia.
void ligar(const fs::path& o, const fs::path& d);
// A renomeação de quem tem outro caminho quando ela falha (copiar): uma só tentativa, com a
// operação própria na costura.
void mover(const fs::path& o, const fs::path& d);
void apagar(const fs::path& p);        // um arquivo (somente leitura também), link ou pasta vazia
fs::path resolver(const fs::path& p);  // caminho absoluto com os links resolvidos
// Leitura e escrita só para o dono (0600). No Windows não muda nada: lá o arquivo herda as
// permissões da pasta do usuário.
void restringir_ao_dono(const fs::path& p);

// O texto de um erro como o usuário o lê: de um erro do sistema, a causa em português, o número
// uma vez só e os caminhos: "arquivo ou pasta inexistente (erro 2): '/x'".
std::string texto_erro(const std::exception& e);
// A causa de um erro do sistema em português ("não há espaço livre no disco"); os números que não
// têm texto próprio saem com o texto do sistema.
std::string causa_do_erro(const std::error_code& ec);

// Uma entrada que não é arquivo comum, pasta nem link (um pipe com nome, um soquete, um
// dispositivo): não se copia. Fica numa categoria própria, sem número do sistema.
std::error_code erro_entrada_especial();

// Várias falhas de um trabalho sobre uma árvore (a cópia de uma pasta) num erro do sistema só,
// como um shutil.Error: o texto já lista cada falha com o seu número; o código do conjunto é de
// categoria própria, para que ninguém ponha outro número na frente da lista.
class FalhasArquivos : public std::system_error {
 public:
  FalhasArquivos(std::size_t quantas, std::string texto);
  const char* what() const noexcept override { return texto_.c_str(); }

 private:
  std::string texto_;
};

// O espaço que o usuário pode gravar no sistema de arquivos de `p`, em bytes.
std::uintmax_t espaco_livre(const fs::path& p);
// Se as duas entradas (que existem) estão no mesmo sistema de arquivos: só aí um link físico ou
// uma renomeação vai de uma à outra.
bool mesmo_disco(const fs::path& a, const fs::path& b);

// Partes que dependem do sistema (arquivos_posix.cpp / arquivos_win.cpp), sem a costura.
namespace sistema {
void copiar_arquivo(const fs::path& o, const fs::path& d);
fs::path ler_link(const fs::path& p);
void copiar_link(const fs::path& o, const fs::path& d);
void ligar(const fs::path& o, const fs::path& d);
void apagar(const fs::path& p);
void copiar_atributos_pasta(const fs::path& o, const fs::path& d);
// Windows: um ponto de reparação (link simbólico ou junção), que a biblioteca padrão do MinGW não
// reconhece como link; no POSIX, sempre falso (lá a biblioteca padrão já vê os links).
bool ponto_de_reparacao(const fs::path& p);
void restringir_ao_dono(const fs::path& p);
bool mesmo_disco(const fs::path& a, const fs::path& b);
}  // namespace sistema

}  // namespace trelm::op
