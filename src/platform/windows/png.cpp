// write_png_rgba on the Windows Imaging Component's PNG encoder.
#include "platform/png.hpp"

#include <windows.h>
#include <wincodec.h>

#include <climits>
#include <utility>
#include <vector>

#include "platform/windows/handle.hpp"
#include "platform/windows/win_platform.hpp"

namespace harbolite::platform {

namespace {

// COM for the calling thread for as long as the encoder runs. A thread that
// already entered another apartment keeps it; WIC works in either.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

std::unexpected<std::string> failure(const char* step, HRESULT hr) {
  return std::unexpected(std::string(step) + ": " + platform::win::system_message(static_cast<std::uint32_t>(hr)));
}

// Encodes the image into the file `target`, creating or truncating it.
std::expected<void, std::string> encode(const std::filesystem::path& target, std::uint32_t width, std::uint32_t height,
                                        const std::uint8_t* pixels, std::size_t stride) {
  if (width > UINT_MAX / 4) return std::unexpected(std::string("image too wide"));
  const UINT row_bytes = width * 4;

  ComScope com;  // first in, last out: every interface below is released before it
  if (!com.usable()) return failure("CoInitializeEx", com.result());

  win::ComPtr<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return failure("WIC imaging factory", hr);

  win::ComPtr<IWICStream> stream;
  if (hr = factory->CreateStream(stream.out()); FAILED(hr)) return failure("WIC stream", hr);
  // The path crosses as UTF-16: filesystem::path holds it that way here.
  if (hr = stream->InitializeFromFilename(target.c_str(), GENERIC_WRITE); FAILED(hr)) return failure("open", hr);

  win::ComPtr<IWICBitmapEncoder> encoder;
  if (hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out()); FAILED(hr))
    return failure("PNG encoder", hr);
  if (hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache); FAILED(hr)) return failure("PNG encoder", hr);

  win::ComPtr<IWICBitmapFrameEncode> frame;
  win::ComPtr<IPropertyBag2> options;
  if (hr = encoder->CreateNewFrame(frame.out(), options.out()); FAILED(hr)) return failure("PNG frame", hr);
  if (hr = frame->Initialize(options.get()); FAILED(hr)) return failure("PNG frame", hr);
  if (hr = frame->SetSize(width, height); FAILED(hr)) return failure("PNG size", hr);

  // Asked for RGBA, the encoder answers with the nearest format it writes:
  // RGBA itself, or BGRA, which takes a swap of red and blue per row. Alpha
  // stays straight (not premultiplied) in both.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
  if (hr = frame->SetPixelFormat(&format); FAILED(hr)) return failure("PNG pixel format", hr);
  const bool swap = IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA);
  if (!swap && !IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA)) {
    return std::unexpected(std::string("PNG pixel format: the encoder takes neither RGBA nor BGRA"));
  }

  // A row at a time: the caller's last row may be shorter than its stride.
  std::vector<BYTE> row(swap ? row_bytes : 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels + static_cast<std::size_t>(y) * stride;
    BYTE* line = const_cast<BYTE*>(src);
    if (swap) {
      for (UINT x = 0; x < row_bytes; x += 4) {
        row[x] = src[x + 2];
        row[x + 1] = src[x + 1];
        row[x + 2] = src[x];
        row[x + 3] = src[x + 3];
      }
      line = row.data();
    }
    if (hr = frame->WritePixels(1, row_bytes, row_bytes, line); FAILED(hr)) return failure("PNG write", hr);
  }
  if (hr = frame->Commit(); FAILED(hr)) return failure("PNG frame", hr);
  if (hr = encoder->Commit(); FAILED(hr)) return failure("PNG write", hr);
  if (hr = stream->Commit(STGC_DEFAULT); FAILED(hr)) return failure("PNG write", hr);
  return {};
}

}  // namespace

std::expected<void, std::string> write_png_rgba(const std::filesystem::path& path, std::uint32_t width,
                                                std::uint32_t height, const std::uint8_t* pixels, std::size_t stride) {
  // Written beside the target and moved over it once complete (the file is
  // closed by then: encode() released its stream), so a failure leaves
  // neither a broken image nor a damaged earlier file.
  const std::filesystem::path partial = partial_path_for(path);
  auto encoded = encode(partial, width, height, pixels, stride);
  if (encoded && !::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    encoded = std::unexpected("rename: " + platform::win::system_message(::GetLastError()));
  }
  if (!encoded) ::DeleteFileW(partial.c_str());
  return encoded;
}

}  // namespace harbolite::platform
