#include "support.hpp"

#include <wincodec.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/png.hpp"

namespace fs = std::filesystem;
namespace win = harbolite::platform::win;
using harbolite::platform::write_png_rgba;

namespace {

struct Decoded {
  UINT width = 0, height = 0;
  std::vector<BYTE> rgba;
};

// Reads `path` back through WIC's own decoder, converted to straight RGBA,
// so the comparison is of pixels, not of one encoder's bytes.
std::optional<Decoded> decode(const fs::path& path, std::string& why) {
  auto fail = [&](const char* step, HRESULT hr) {
    why = std::string(step) + ": " + win::system_message(static_cast<std::uint32_t>(hr));
    return std::nullopt;
  };
  IWICImagingFactory* factory = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* rgba = nullptr;
  auto release = [&] {
    for (IUnknown* p : std::initializer_list<IUnknown*>{rgba, frame, decoder, factory})
      if (p) p->Release();
  };
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return fail("factory", hr);
  hr =
      factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, &decoder);
  if (FAILED(hr)) return release(), fail("decoder", hr);
  GUID container{};
  decoder->GetContainerFormat(&container);
  if (!IsEqualGUID(container, GUID_ContainerFormatPng)) return release(), why = "not a PNG", std::nullopt;
  if (hr = decoder->GetFrame(0, &frame); FAILED(hr)) return release(), fail("frame", hr);
  if (hr = ::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame, &rgba); FAILED(hr))
    return release(), fail("convert", hr);
  Decoded out;
  rgba->GetSize(&out.width, &out.height);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  hr = rgba->CopyPixels(nullptr, out.width * 4, static_cast<UINT>(out.rgba.size()), out.rgba.data());
  release();
  if (FAILED(hr)) return fail("pixels", hr);
  return out;
}

// Every row padded past its pixels, as clipboard images come.
constexpr std::uint32_t kWidth = 3, kHeight = 2, kStride = kWidth * 4 + 5;
constexpr std::array<std::array<std::uint8_t, 4>, kWidth* kHeight> kPixels = {{
    {255, 0, 0, 255},     // opaque red: a swapped red and blue shows here
    {0, 255, 0, 255},     // opaque green
    {0, 0, 255, 255},     // opaque blue
    {10, 20, 30, 0},      // fully transparent, colour kept (straight alpha)
    {200, 100, 50, 128},  // half transparent: premultiplying would change it
    {255, 255, 255, 1},   // nearly transparent white
}};

std::vector<std::uint8_t> padded_image() {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kStride) * (kHeight - 1) + kWidth * 4, 0xcc);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      std::copy_n(kPixels[y * kWidth + x].begin(), 4, buf.begin() + y * kStride + x * 4);
  return buf;
}

class WicPng : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { ::CoUninitialize(); }

  void expect_the_image_at(const fs::path& path) {
    std::string why;
    auto got = decode(path, why);
    ASSERT_TRUE(got) << why;
    ASSERT_EQ(got->width, kWidth);
    ASSERT_EQ(got->height, kHeight);
    for (std::size_t i = 0; i < kPixels.size(); ++i) {
      std::array<std::uint8_t, 4> px;
      std::copy_n(got->rgba.begin() + i * 4, 4, px.begin());
      EXPECT_EQ(px, kPixels[i]) << "pixel " << i;
    }
  }

  harbolite::wintest::TempDir dir_;
};

TEST_F(WicPng, PixelsComeBackExactlyThroughAUnicodePath) {
  fs::path folder = dir_.path() / win::path_from_utf8("剪贴板 ü");
  fs::create_directories(folder);
  fs::path file = folder / win::path_from_utf8("图片-1.png");
  auto pixels = padded_image();
  auto written = write_png_rgba(file, kWidth, kHeight, pixels.data(), kStride);
  ASSERT_TRUE(written) << written.error();
  expect_the_image_at(file);
  EXPECT_FALSE(fs::exists(harbolite::platform::partial_path_for(file)));

  // Written again over the first: replaced, still whole.
  harbolite::wintest::write_file(file, "not an image");
  ASSERT_TRUE(write_png_rgba(file, kWidth, kHeight, pixels.data(), kStride));
  expect_the_image_at(file);
}

TEST_F(WicPng, FailuresAreErrorsAndLeaveNothingBehind) {
  auto pixels = padded_image();

  // A folder that does not exist.
  fs::path missing = dir_.path() / "no-such-folder" / "x.png";
  auto r = write_png_rgba(missing, kWidth, kHeight, pixels.data(), kStride);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("open: ")) << r.error();
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // The target is a folder: the image is encoded, cannot take its place, and
  // the half-way file goes while the folder stays as it was.
  fs::path taken = dir_.path() / "taken.png";
  fs::create_directories(taken / "inside");
  r = write_png_rgba(taken, kWidth, kHeight, pixels.data(), kStride);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename: ")) << r.error();
  EXPECT_FALSE(fs::exists(harbolite::platform::partial_path_for(taken)));
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
}

}  // namespace
