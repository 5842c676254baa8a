// A sequência da gravação ao lado (ver gravacao.h), com cada passo pela costura das operações de
// arquivo; as chamadas do sistema ficam em gravacao_posix.cpp e gravacao_win.cpp.
#include "core/gravacao.h"

#include <stdexcept>  // escrever depois de fechar

#include "core/arquivos.h"  // falhas::ponto
#include "core/utilidades.h"

namespace trelm {

namespace sis = gravacao::sistema;

ArquivoProvisorio::ArquivoProvisorio(fs::path destino, std::string_view sufixo, bool so_dono,
                                     Sobra sobra)
    : destino_(std::move(destino)), provisorio_(destino_), sobra_(sobra), descritor_(sis::FECHADO) {
  provisorio_ += caminho_de(sufixo);
  falhas::ponto("criar_provisorio", provisorio_);
  descritor_ = sis::criar(provisorio_, so_dono);
}

ArquivoProvisorio::~ArquivoProvisorio() {
  if (descritor_ != sis::FECHADO) sis::fechar(descritor_);
  if (pendente_ && sobra_ == Sobra::Apagar) {
    std::error_code ec;
    fs::remove(provisorio_, ec);
  }
}

void ArquivoProvisorio::escrever(std::string_view bytes) {
  if (descritor_ == sis::FECHADO)
    throw std::logic_error("ArquivoProvisorio::escrever depois de fechar");
  falhas::ponto("escrever", provisorio_);
  sis::escrever(descritor_, provisorio_, bytes);
}

void ArquivoProvisorio::dono_de(const fs::path& modelo) {
  falhas::ponto("dono", provisorio_);
  sis::copiar_dono(modelo, descritor_, provisorio_);
}

void copiar_dono(const fs::path& modelo, const fs::path& p) {
  falhas::ponto("dono", p);
  sis::copiar_dono(modelo, sis::FECHADO, p);
}

void ArquivoProvisorio::fechar() {
  if (descritor_ == sis::FECHADO) return;
  falhas::ponto("fechar", provisorio_);
  const std::intptr_t d = descritor_;
  descritor_ = sis::FECHADO;
  sis::sincronizar_e_fechar(d, provisorio_);
}

void ArquivoProvisorio::colocar_no_lugar() {
  fechar();
  falhas::ponto("renomear", provisorio_);
  sis::trocar(provisorio_, destino_);
  pendente_ = false;
}

void ArquivoProvisorio::descartar() {
  // Sem descarregar no disco: o conteúdo não serve mais. Fechado antes de apagar, porque o
  // Windows não apaga um arquivo aberto sem compartilhamento.
  if (descritor_ != sis::FECHADO) {
    sis::fechar(descritor_);
    descritor_ = sis::FECHADO;
  }
  falhas::ponto("apagar", provisorio_);
  fs::remove(provisorio_);
  pendente_ = false;
}

void ArquivoProvisorio::descartar(std::error_code& ec) {
  ec.clear();
  try {
    descartar();
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  }
}

}  // namespace trelm
