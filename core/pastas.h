// Uma pasta aberta (op::Pasta): as entradas dela são listadas, copiadas e apagadas pelo nome a
// partir da pasta já aberta, sem nunca resolver de novo um caminho listado antes.
//
// No POSIX a pasta é um descritor (openat com O_NOFOLLOW|O_DIRECTORY, fstatat e unlinkat sem
// seguir links): quem troca uma sub-pasta por um link depois da listagem faz a operação cair no
// próprio link, nunca no que ele aponta. No Windows a pasta é o caminho, conferido ao abrir por
// um handle do próprio nome (FILE_FLAG_OPEN_REPARSE_POINT): um ponto de reparação não é aberto
// como pasta. Cada operação passa pela costura de core/arquivos.h com o caminho por extenso.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arquivos.h"

namespace trelm::op {

class Pasta {
 public:
  using Ptr = std::shared_ptr<const Pasta>;

  // Abre `p`; um link (no Windows, um ponto de reparação) no último nome não é aberto: erro
  // "links demais" (ELOOP). O que vem antes dele é o caminho que quem chama já conferiu.
  static Ptr abrir(const fs::path& p);
  // Abre `p` seguindo links em todo o caminho: a pasta de onde quem chama parte (a raiz, que o
  // usuário pode ter dado por um link), nunca uma entrada listada.
  static Ptr abrir_seguindo(const fs::path& p);
  // A sub-pasta `nome`, do mesmo jeito, a partir desta. Sem ponto próprio na costura: a listagem
  // ou a cópia que vem depois é a operação.
  Ptr sub(const std::string& nome) const;
  // O erro de abrir (ou apagar como pasta) uma entrada que não é, ou deixou de ser, uma pasta de
  // verdade: um link ou um arquivo no lugar.
  static bool nao_eh_pasta(const std::error_code& ec);

  const fs::path& caminho() const { return caminho_; }
  fs::path caminho(const std::string& nome) const { return caminho_ / caminho_de_nome(nome); }

  // As entradas, com o tipo da própria entrada: um link é só link (pasta e arquivo falsos).
  std::vector<Entrada> listar() const;
  std::uintmax_t tamanho(const std::string& nome) const;
  // A hora de modificação da própria entrada, em nanossegundos: só para comparar.
  std::int64_t mtime(const std::string& nome) const;
  fs::path ler_link(const std::string& nome) const;
  // Cria a sub-pasta só para o dono; os bits e as horas vêm depois, com copiar_atributos.
  void criar_pasta(const std::string& nome) const;
  // Um arquivo ou link; com `pasta`, uma pasta vazia, e se no lugar dela há um link ou um arquivo
  // (trocado depois da listagem) é ele que sai. Não existir não é erro.
  void apagar(const std::string& nome, bool pasta) const;
  // Como op::copiar_arquivo, op::copiar_link e op::ligar, de `nome` aqui para `nome_d` em `d`.
  void copiar_arquivo(const std::string& nome, const Pasta& d, const std::string& nome_d) const;
  void copiar_link(const std::string& nome, const Pasta& d, const std::string& nome_d) const;
  void ligar(const std::string& nome, const Pasta& d, const std::string& nome_d) const;
  // Os bits (sem setuid nem setgid) e as horas da pasta `o` nesta.
  void copiar_atributos(const Pasta& o) const;

  ~Pasta();
  Pasta(const Pasta&) = delete;
  Pasta& operator=(const Pasta&) = delete;

 private:
  Pasta(int fd, fs::path caminho) : fd_(fd), caminho_(std::move(caminho)) {}
  static fs::path caminho_de_nome(const std::string& nome);
  int fd_;  // no Windows, sem uso (-1)
  fs::path caminho_;
};

// Os bits de permissão que uma cópia leva: setuid e setgid nunca (uma cópia feita como root de um
// arquivo de outra conta seria um programa que roda como root).
constexpr unsigned BITS_DA_COPIA = 01777;

// A pasta de trabalho `p` (a de atualização, o estágio, a de backups, a .streamlit, a de
// skills): um link no lugar dela (no Windows, também uma junção) é recusado com Abortar
// (tx::PASTA_DE_TRABALHO_LINK), antes de qualquer gravação através dele. Com `criar`, a pasta
// que falta é criada com os pais (um arquivo no lugar dá o erro do sistema).
void exigir_pasta_de_trabalho(const fs::path& p, bool criar);

}  // namespace trelm::op
