// The multipart reader on untrusted bytes: no input may crash it, its buffer
// stays bounded, and how the body is split into reads never changes what it
// yields. Input layout: one byte for the boundary's length, the boundary, one
// byte seeding the read sizes, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace mp = harbolite::http::multipart;

namespace {

struct Outcome {
  std::vector<std::string> events;  // kind tags, header fields and data, in order
  std::string error;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Feeds `body` in pieces whose sizes come from a small generator seeded by
// `seed`; seed 0 feeds it whole.
Outcome run(const std::string& boundary, std::string_view body, std::uint32_t seed) {
  mp::Limits limits;
  limits.max_header_bytes = 512;  // small, so the fuzzer reaches the limit
  limits.max_header_lines = 8;
  mp::Reader r(boundary, limits);
  Outcome out;
  std::string data;  // the current part's data, joined
  std::size_t off = 0;
  std::size_t biggest_piece = 0;
  std::uint32_t state = seed * 2654435761u + 1;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    auto ev = r.next();
    check(r.buffered() <= limits.max_header_bytes + biggest_piece + boundary.size() + 8);
    switch (ev.kind) {
      case mp::Reader::Kind::need_more: {
        if (off == body.size()) {
          r.finish();
          break;
        }
        std::size_t n = body.size() - off;
        if (seed != 0) {
          state = state * 1103515245u + 12345u;
          n = std::min<std::size_t>(n, 1 + (state >> 16) % 97);
        }
        biggest_piece = std::max(biggest_piece, n);
        if (state & 0x100) {
          r.feed(body.substr(off, n));
        } else {
          auto room = r.prepare(n);
          check(room.size() == n);
          body.substr(off, n).copy(room.data(), n);
          r.commit(n);
        }
        off += n;
        break;
      }
      case mp::Reader::Kind::part: {
        const auto& h = r.headers();
        out.events.push_back("part");
        out.events.push_back(h.name.value_or("<none>"));
        out.events.push_back(h.file_name.value_or("<none>"));
        out.events.push_back(h.content_type.value_or("<none>"));
        data.clear();
        break;
      }
      case mp::Reader::Kind::data:
        check(!ev.data.empty());
        data += ev.data;
        break;
      case mp::Reader::Kind::part_end: out.events.push_back(data); break;
      case mp::Reader::Kind::done: check(off == body.size()); return out;
      case mp::Reader::Kind::error:
        out.error = r.error();
        check(!out.error.empty());
        check(r.next().kind == mp::Reader::Kind::error);
        return out;
    }
  }
  check(false);  // the reader stopped making progress
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  if (in.size() < 2) return 0;
  std::size_t blen = 1 + static_cast<unsigned char>(in[0]) % 70;
  in.remove_prefix(1);
  if (in.size() < blen + 1) return 0;
  std::string boundary(in.substr(0, blen));
  in.remove_prefix(blen);
  auto seed = static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) + 1;
  in.remove_prefix(1);

  Outcome whole = run(boundary, in, 0);
  Outcome pieces = run(boundary, in, seed);
  check(whole.error == pieces.error);
  check(whole.events == pieces.events);

  // The header-value parsers alone, on the same bytes.
  (void)mp::boundary_from_content_type(in);
  mp::PartHeaders h;
  mp::parse_content_disposition(in, h);
  (void)mp::part_content_type(in);
  return 0;
}
