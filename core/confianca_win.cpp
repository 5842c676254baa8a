// A entrada vista pelo Windows: aberta sem seguir o ponto de reparação, com o dono e a lista de
// acesso lidos do próprio handle (GetSecurityInfo); e privilégio é a elevação do processo.
#include <windows.h>
#include <aclapi.h>  // GetSecurityInfo
#include <sddl.h>    // ConvertSidToStringSidW, ConvertStringSidToSidW

#include <memory>
#include <vector>

#include "core/arquivos.h"  // ler_link, causa_do_erro
#include "core/confianca.h"
#include "core/tabela.h"
#include "core/formato.h"
#include "core/utf16_win.h"  // para_utf8 dos nomes das contas

namespace trelm::confianca {

static_assert(direito::GRAVAR_DADOS == FILE_WRITE_DATA &&
              direito::ACRESCENTAR == FILE_APPEND_DATA &&
              direito::APAGAR_FILHO == FILE_DELETE_CHILD && direito::APAGAR == DELETE &&
              direito::MUDAR_ACESSO == WRITE_DAC && direito::MUDAR_DONO == WRITE_OWNER &&
              direito::GENERICO_TUDO == GENERIC_ALL && direito::GENERICO_GRAVAR == GENERIC_WRITE);

namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

// A conta do processo (com elevação, um administrador; sem ela, quem instala na própria pasta).
std::vector<BYTE> conta_do_processo() {
  Handle t{nullptr};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t.h)) return {};
  DWORD n = 0;
  GetTokenInformation(t.h, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  if (n == 0 || !GetTokenInformation(t.h, TokenUser, buf.data(), n, &n)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<BYTE> r(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(r.size()), r.data(), sid);
  return r;
}

// O serviço que instala o próprio Windows, dono dos arquivos do sistema.
bool eh_instalador_do_windows(PSID sid) {
  PSID ti = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                              &ti))
    return false;
  const bool r = EqualSid(sid, ti);
  LocalFree(ti);
  return r;
}

bool conta_confiavel(PSID sid) {
  static const std::vector<BYTE> eu = conta_do_processo();
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || eh_instalador_do_windows(sid))
    return true;
  return !eu.empty() && EqualSid(sid, const_cast<BYTE*>(eu.data()));
}

// "DOMINIO\nome (S-1-...)", ou só o SID de uma conta que não se acha.
std::string nome_da_conta(PSID sid) {
  std::string texto_sid;
  LPWSTR s = nullptr;
  if (ConvertSidToStringSidW(sid, &s)) {
    texto_sid = para_utf8(s);
    LocalFree(s);
  }
  wchar_t nome[256], dominio[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE uso;
  if (!LookupAccountSidW(nullptr, sid, nome, &n, dominio, &d, &uso)) return texto_sid;
  std::string r = para_utf8(dominio);
  if (!r.empty()) r += "\\";
  return r + para_utf8(nome) + " (" + texto_sid + ")";
}

std::string juntar(const std::vector<std::string>& contas) {
  std::string r;
  for (const auto& c : contas) r += (r.empty() ? "" : ", ") + c;
  return r;
}

// O texto de um link como caminho: o nome que o sistema guarda numa junção começa por \??\.
fs::path caminho_do_link(fs::path alvo) {
  const std::wstring w = alvo.native();
  if (w.rfind(L"\\??\\", 0) == 0) return fs::path(w.substr(4));
  return alvo;
}

}  // namespace

bool privilegiado() {
  Handle t{nullptr};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t.h)) return false;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  return GetTokenInformation(t.h, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated;
}

namespace sistema {

Inspecao inspecionar(const fs::path& p) {
  Inspecao i;
  Handle h{CreateFileW(p.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr)};
  auto sem_exame = [&](DWORD e) {
    i.tipo = Inspecao::Tipo::Outro;
    i.dono = texto_tabela(tx::DONO_DESCONHECIDO);
    i.modo = op::causa_do_erro(std::error_code(static_cast<int>(e), std::system_category()));
    return i;
  };
  if (h.h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return i;
    return sem_exame(e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return sem_exame(GetLastError());
  const bool pasta = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  i.tipo = pasta ? Inspecao::Tipo::Pasta : Inspecao::Tipo::Outro;
  if (op::sistema::ponto_de_reparacao(p)) {
    try {
      fs::path alvo = op::sistema::ler_link(p);
      if (!alvo.empty()) {
        i.tipo = Inspecao::Tipo::Link;
        i.alvo = caminho_do_link(alvo);
      }
    } catch (const fs::filesystem_error& e) {
      return sem_exame(static_cast<DWORD>(e.code().value()));
    }
  }

  PSID dono = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r =
      GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &dono, nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) return sem_exame(r);
  std::unique_ptr<void, decltype(&LocalFree)> libera(sd, &LocalFree);
  i.dono_confiavel = dono && conta_confiavel(dono);
  i.dono = dono ? nome_da_conta(dono) : texto_tabela(tx::DONO_DESCONHECIDO);

  std::vector<Ace> aces;
  for (DWORD k = 0; dacl && k < dacl->AceCount; ++k) {
    void* a = nullptr;
    if (!GetAce(dacl, k, &a)) continue;
    const auto* cab = static_cast<ACE_HEADER*>(a);
    // As que concedem ou negam a uma conta têm a mesma forma: cabeçalho, máscara, SID.
    if (cab->AceType != ACCESS_ALLOWED_ACE_TYPE && cab->AceType != ACCESS_DENIED_ACE_TYPE &&
        cab->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(a);
    const PSID sid = &ace->SidStart;
    Ace x;
    x.permite = cab->AceType != ACCESS_DENIED_ACE_TYPE;
    x.so_heranca = cab->AceFlags & INHERIT_ONLY_ACE;
    x.conta_confiavel = conta_confiavel(sid);
    x.mascara = ace->Mask;
    if (x.permite && !x.so_heranca && !x.conta_confiavel) x.conta = nome_da_conta(sid);
    aces.push_back(std::move(x));
  }
  std::vector<std::string> contas;
  // Um link não tem conteúdo a gravar: vale o dono dele e a pasta onde está.
  if (i.tipo != Inspecao::Tipo::Link) i.gravacao = gravacao_acl(aces, !dacl, pasta, &contas);
  if (!dacl)
    i.modo = texto_tabela(tx::SEM_LISTA_ACESSO_WINDOWS);
  else if (!contas.empty())
    i.modo = formatar_texto<tx::GRAVAVEL_WINDOWS>(juntar(contas));
  else
    i.modo = texto_tabela(tx::SO_CONFIAVEIS_GRAVAM_WINDOWS);
  return i;
}

}  // namespace sistema

}  // namespace trelm::confianca
