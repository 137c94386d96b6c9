// Starting programs with CreateProcessW: an explicit program path, a command
// line quoted by the Windows rules, never a shell.
#include <windows.h>

#include <array>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace win {

namespace {

bool ends_with_exe(std::wstring_view name) {
  if (name.size() < 4) return false;
  auto ext = name.substr(name.size() - 4);
  return ext[0] == L'.' && (ext[1] | 0x20) == L'e' && (ext[2] | 0x20) == L'x' && (ext[3] | 0x20) == L'e';
}

bool is_file(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_absolute_folder(std::wstring_view d) {
  // "C:\..." or "\\server\share..."; "C:foo" and "\foo" depend on the current drive.
  if (d.size() >= 3 && d[1] == L':' && (d[2] == L'\\' || d[2] == L'/')) return true;
  return d.size() >= 2 && (d[0] == L'\\' || d[0] == L'/') && (d[1] == L'\\' || d[1] == L'/');
}

std::wstring env_var(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

std::wstring system_folder(bool windows_dir) {
  std::array<wchar_t, MAX_PATH + 1> buf{};
  UINT n = windows_dir ? ::GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()))
                       : ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n == 0 || n >= buf.size()) return {};
  return std::wstring(buf.data(), n);
}

// The three standard handles a child gets, and nothing else it may inherit.
struct StdHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
};

std::expected<PROCESS_INFORMATION, DWORD> start(const std::filesystem::path& exe, std::wstring command_line,
                                                const StdHandles& std_handles, DWORD flags) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles.in;
  si.StartupInfo.hStdOutput = std_handles.out;
  si.StartupInfo.hStdError = std_handles.err;

  // Only these handles are inherited, so a child started meanwhile by another
  // thread never holds our pipe ends open.
  std::array<HANDLE, 3> list{std_handles.in, std_handles.out, std_handles.err};
  std::size_t count = std_handles.err == std_handles.out ? 2 : 3;
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<std::byte> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_list = attr_size > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  if (have_list && ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                               count * sizeof(HANDLE), nullptr, nullptr)) {
    si.lpAttributeList = attrs;
    si.StartupInfo.cb = sizeof si;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(err);
  return pi;
}

std::expected<Handle, DWORD> open_nul(bool for_write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", for_write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
  return Handle(h);
}

// A pipe whose write end the child inherits and whose read end stays ours.
std::expected<void, DWORD> make_pipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(read.out(), write.out(), &sa, 0)) return std::unexpected(::GetLastError());
  if (!::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) return std::unexpected(::GetLastError());
  return {};
}

// Reads until the child closes its end; a broken pipe is the normal end.
DWORD drain(HANDLE h, std::string& sink) {
  std::array<char, 16384> buf;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      DWORD e = ::GetLastError();
      return e == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : e;
    }
    if (got == 0) return ERROR_SUCCESS;
    sink.append(buf.data(), got);
  }
}

std::expected<std::pair<std::filesystem::path, std::wstring>, std::string> prepare(
    const std::string& program, const std::vector<std::string>& args) {
  auto exe = find_program(program);
  if (!exe) return std::unexpected(system_message(ERROR_FILE_NOT_FOUND));
  std::vector<std::wstring> wide;
  wide.reserve(args.size());
  for (auto& a : args) wide.push_back(widen(a));
  return std::pair{*exe, build_command_line(exe->native(), wide)};
}

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The program name is read by other rules (no escapes): quotes around it
  // when it holds a blank, and it cannot hold a quote itself.
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos) {
    line = L"\"" + std::wstring(program) + L"\"";
  } else {
    line = std::wstring(program);
  }
  for (auto& a : args) {
    line += L' ';
    line += quote_argument(a);
  }
  return line;
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  std::wstring name = widen(program);
  if (name.empty() || name.find(L'"') != std::wstring::npos) return std::nullopt;
  if (!ends_with_exe(name)) name += L".exe";
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (is_absolute_folder(name) && is_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::vector<std::wstring> folders;
  std::wstring path = env_var(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto sep = path.find(L';', start);
    std::wstring dir = path.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (is_absolute_folder(dir)) folders.push_back(std::move(dir));
    if (sep == std::wstring::npos) break;
    start = sep + 1;
  }
  for (bool windows_dir : {false, true}) {
    if (auto d = system_folder(windows_dir); !d.empty()) folders.push_back(std::move(d));
  }
  for (auto& dir : folders) {
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += name;
    if (is_file(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

}  // namespace win

std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args) {
  auto prepared = win::prepare(program, args);
  if (!prepared) return std::unexpected(prepared.error());
  auto fail = [](DWORD e) { return std::unexpected(win::system_message(e)); };

  auto nul = win::open_nul(false);
  if (!nul) return fail(nul.error());
  win::Handle out_r, out_w, err_r, err_w;
  if (auto r = win::make_pipe(out_r, out_w); !r) return fail(r.error());
  if (auto r = win::make_pipe(err_r, err_w); !r) return fail(r.error());

  // No console window flashes up for a helper like netsh.
  auto pi = win::start(prepared->first, std::move(prepared->second), {nul->get(), out_w.get(), err_w.get()},
                       CREATE_NO_WINDOW);
  if (!pi) return fail(pi.error());
  win::Handle process(pi->hProcess), thread(pi->hThread);
  out_w.reset();
  err_w.reset();
  nul->reset();

  // Both pipes at once: a child that fills one while we wait on the other
  // would otherwise wait for us forever.
  ProcessOutput result;
  DWORD err_error = ERROR_SUCCESS;
  std::thread err_reader;
  try {
    err_reader = std::thread([&] { err_error = win::drain(err_r.get(), result.err); });
  } catch (const std::system_error&) {
    err_r.reset();  // the child then sees a closed stderr instead of blocking on it
  }
  DWORD out_error = win::drain(out_r.get(), result.out);
  if (err_reader.joinable()) err_reader.join();

  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(::GetLastError());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(::GetLastError());
  if (out_error != ERROR_SUCCESS) return fail(out_error);
  if (err_error != ERROR_SUCCESS) return fail(err_error);
  result.exit_status = static_cast<int>(code);
  return result;
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto prepared = win::prepare(program, args);
  if (!prepared) return std::unexpected(prepared.error());
  // Its streams go nowhere: the headless host's stdout carries answers.
  auto in = win::open_nul(false);
  if (!in) return std::unexpected(win::system_message(in.error()));
  auto out = win::open_nul(true);
  if (!out) return std::unexpected(win::system_message(out.error()));
  auto pi = win::start(prepared->first, std::move(prepared->second), {in->get(), out->get(), out->get()}, 0);
  if (!pi) return std::unexpected(win::system_message(pi.error()));
  ::CloseHandle(pi->hThread);
  ::CloseHandle(pi->hProcess);
  return {};
}

std::expected<std::filesystem::path, std::string> self_exe() {
  if (auto exe = win::current_executable()) return *exe;
  return std::unexpected("GetModuleFileNameW: " + win::system_message(::GetLastError()));
}

}  // namespace harbolite::platform
