// Folders from the shell's known-folder table, and free space on a volume.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <array>

#include "platform/platform.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace {

constexpr const wchar_t* kAppId = L"com.harbolite.desktop";

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw && *raw) out = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);  // owed even when the call failed
  return out;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!roaming) return std::nullopt;
  return *roaming / kAppId;
}

std::optional<std::uint64_t> free_bytes_for_caller(const std::filesystem::path& existing_path) {
  std::wstring path = existing_path.empty() ? std::wstring(L".") : existing_path.native();
  std::array<wchar_t, MAX_PATH + 1> root{};
  if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return std::nullopt;
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!::GetDiskFreeSpaceExW(root.data(), &available, &total, &total_free)) return std::nullopt;
  // The geometry is not used, but a volume that cannot report it is not
  // measured reliably either.
  DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
  if (!::GetDiskFreeSpaceW(root.data(), &sectors, &bytes, &free_clusters, &clusters)) return std::nullopt;
  return available.QuadPart;
}

namespace win {

std::optional<std::filesystem::path> downloads_dir() { return known_folder(FOLDERID_Downloads); }

}  // namespace win

std::expected<std::filesystem::path, std::string> user_download_dir() {
  if (auto dir = win::downloads_dir()) return *dir;
  return std::unexpected(std::string("Downloads folder unknown: the shell reports none"));
}

}  // namespace harbolite::platform
