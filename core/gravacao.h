// Gravação que nunca deixa um arquivo pela metade: escreve ao lado, confere, põe no lugar com uma
// troca atômica e, se algo falhar antes disso, apaga o que escreveu.
//
// Sequência de uso:
//   ArquivoProvisorio p(destino, sufixo, true);  // cria (ou esvazia) destino+sufixo; true: só o
//   dono p.escrever(bytes);                           // grava tudo, descarrega no disco e fecha
//   ...confere p.caminho()...                    // quem chama lê de volta o que foi gravado
//   p.colocar_no_lugar();                        // troca atômica: destino passa a ser o novo
//   conteúdo
// Se o objeto é destruído antes de colocar_no_lugar (uma exceção na conferência, por exemplo), o
// arquivo provisório é apagado e o destino fica como estava.
#pragma once

#include <filesystem>
#include <string_view>

namespace trelm {

class ArquivoProvisorio {
 public:
  // Lança std::system_error quando não consegue criar o arquivo.
  ArquivoProvisorio(std::filesystem::path destino, std::string_view sufixo, bool so_dono);
  ~ArquivoProvisorio();
  ArquivoProvisorio(const ArquivoProvisorio&) = delete;
  ArquivoProvisorio& operator=(const ArquivoProvisorio&) = delete;

  const std::filesystem::path& caminho() const { return provisorio_; }
  void escrever(std::string_view bytes);
  // Depois desta chamada o objeto não apaga mais nada.
  void colocar_no_lugar();
  // Apaga o arquivo provisório agora (sem lançar).
  void descartar() noexcept;

 private:
  std::filesystem::path destino_, provisorio_;
  bool pendente_ = true;
};

// Permissões de leitura e escrita só para o dono (0600). No Windows não faz nada: lá o arquivo
// herda as permissões da pasta do usuário.
void restringir_ao_dono(const std::filesystem::path& p);

}  // namespace trelm
