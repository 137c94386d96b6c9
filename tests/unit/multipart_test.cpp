/*
 * Tests for multipart/form-data parsing. They cover reading the boundary from a Content-Type,
 * parsing filenames from Content-Disposition, checking a part's media type, and the incremental
 * Reader. run drives a Reader: each next() returns need_more, part, data, part_end, done or error,
 * and the caller answers need_more with feed() or, once the input runs out, finish().
 * run_all_splits repeats a parse with several piece sizes, so a result that depends on where the
 * input is cut shows up as a mismatch.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harbolite::http::multipart {
namespace {

// One collected part: the headers read when its part event arrives, and the concatenation of its
// data events.
struct Part {
  PartHeaders headers;
  std::string data;
};
// error is set when the reader reports one. max_buffered is the largest buffered() value seen
// after any event.
struct Parsed {
  std::vector<Part> parts;
  std::optional<std::string> error;
  std::size_t max_buffered = 0;
};

// Feeds `body` in pieces of `piece` bytes and collects what the reader gives.
Parsed run(std::string_view boundary, std::string_view body, std::size_t piece, Limits limits = {}) {
  Reader r{std::string(boundary), limits};
  Parsed out;
  std::size_t off = 0;
  bool in_part = false;
  for (;;) {
    auto ev = r.next();
    out.max_buffered = std::max(out.max_buffered, r.buffered());
    switch (ev.kind) {
      case Reader::Kind::need_more:
        // finish() tells the reader no more input will come, so the next event can be done or an
        // incomplete-body error instead of another request for data.
        if (off >= body.size()) {
          r.finish();
        } else {
          std::size_t n = std::min(piece, body.size() - off);
          r.feed(body.substr(off, n));
          off += n;
        }
        break;
      case Reader::Kind::part:
        // Events must nest: part, then zero or more non-empty data events, then part_end, and done
        // only outside a part.
        EXPECT_FALSE(in_part) << "part before the previous one ended";
        in_part = true;
        out.parts.push_back({r.headers(), {}});
        break;
      case Reader::Kind::data:
        EXPECT_TRUE(in_part);
        EXPECT_FALSE(ev.data.empty());
        out.parts.back().data += ev.data;
        break;
      case Reader::Kind::part_end:
        EXPECT_TRUE(in_part);
        in_part = false;
        break;
      case Reader::Kind::done: EXPECT_FALSE(in_part); return out;
      case Reader::Kind::error:
        out.error = r.error();
        // Once in the error state, the reader must keep returning error on later calls.
        EXPECT_EQ(r.next().kind, Reader::Kind::error) << "errors stick";
        return out;
    }
  }
}

// The same body split every way that matters must parse the same.
Parsed run_all_splits(std::string_view boundary, std::string_view body) {
  // A piece one byte larger than the body hands it over in a single feed, which serves as the
  // reference parse.
  Parsed whole = run(boundary, body, body.size() + 1);
  // Small and uneven piece sizes put cuts inside delimiters, CRLFs and header lines, where a
  // split-sensitive bug would show.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 13u}) {
    Parsed p = run(boundary, body, piece);
    EXPECT_EQ(p.error, whole.error) << "piece " << piece;
    EXPECT_EQ(p.parts.size(), whole.parts.size()) << "piece " << piece;
    for (std::size_t i = 0; i < std::min(p.parts.size(), whole.parts.size()); ++i) {
      EXPECT_EQ(p.parts[i].data, whole.parts[i].data) << "piece " << piece << " part " << i;
      // Of the headers, only file_name is compared between splits.
      EXPECT_EQ(p.parts[i].headers.file_name, whole.parts[i].headers.file_name);
    }
  }
  return whole;
}

TEST(MultipartBoundaryTest, FromContentType) {
  // The media type and the parameter name ignore case. A quoted value may hold spaces and
  // semicolons, and a backslash escapes the next character. A missing or empty boundary, another
  // subtype, or a CR inside the value is refused with one fixed message.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=\"a\rb\"", std::nullopt},
  };
  for (const auto& [ct, want] : cases) {
    auto got = boundary_from_content_type(ct);
    if (want) {
      EXPECT_EQ(got.value_or("<error>"), *want) << ct;
    } else {
      ASSERT_FALSE(got) << ct;
      EXPECT_EQ(got.error(), "Invalid `boundary` for `multipart/form-data` request");
    }
  }
  // A boundary of 201 characters is refused as too long.
  EXPECT_FALSE(boundary_from_content_type("multipart/form-data; boundary=" + std::string(201, 'x')));
}

TEST(MultipartHeadersTest, ContentDispositionFileNames) {
  // filename* is percent-decoded and takes priority over filename. An iso-8859-1 value is
  // converted to UTF-8, so byte E9 becomes C3 A9. If the encoding is unknown, the percent escapes
  // are bad or the charset part is missing, filename is used instead. Inside a quoted filename a
  // backslash is literal, so "tail\" ends at the second quote. An unterminated quote takes the
  // rest of the value.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"form-data; name=\"f\"; filename=\"a.txt\"", "a.txt"},
      {"form-data; name=\"f\"; filename=\"\"", ""},  // empty but present
      {"form-data; name=\"f\"", std::nullopt},
      {"form-data; name=f; filename=plain.bin", "plain.bin"},
      // Backslashes as browsers send them: literal, never escapes.
      {"form-data; filename=\"C:\\dir\\a.txt\"", "C:\\dir\\a.txt"},
      {"form-data; filename=\"tail\\\"; name=\"f\"", "tail\\"},
      {"form-data; filename=\"q%22uote.txt\"", "q%22uote.txt"},
      {"form-data; filename=\"semi;colon.txt\"", "semi;colon.txt"},
      {"form-data; FileName=\"upper.txt\"", "upper.txt"},
      {"form-data; filename=\"\xE6\x96\x87.txt\"", "\xE6\x96\x87.txt"},  // raw UTF-8 as browsers send it
      {"form-data; filename=\"fallback.txt\"; filename*=UTF-8''%E6%96%87%20x.txt", "\xE6\x96\x87 x.txt"},
      {"form-data; filename*=utf-8'en'a%2Fb", "a/b"},  // decoded here; made safe later
      {"form-data; filename*=iso-8859-1''caf%E9", "caf\xC3\xA9"},
      {"form-data; filename=\"fallback.txt\"; filename*=UTF-8''bad%zz", "fallback.txt"},
      {"form-data; filename=\"fallback.txt\"; filename*=koi8-r''x", "fallback.txt"},
      {"form-data; filename=\"fallback.txt\"; filename*=no-quotes", "fallback.txt"},
      {"form-data; filename=\"unterminated", "unterminated"},
  };
  for (const auto& [value, want] : cases) {
    PartHeaders h;
    parse_content_disposition(value, h);
    EXPECT_EQ(h.file_name, want) << value;
  }
  // When name appears twice, the first value is kept.
  PartHeaders h;
  parse_content_disposition("form-data; name=\"field\"; name=\"second\"", h);
  EXPECT_EQ(h.name, "field");
}

// Surrounding spaces are trimmed and parameters after ";" are kept as written. Both the type and
// the subtype must be non-empty, and text after a space that is not a parameter is refused.
TEST(MultipartHeadersTest, MediaType) {
  EXPECT_EQ(part_content_type(" text/plain; charset=utf-8 "), "text/plain; charset=utf-8");
  EXPECT_EQ(part_content_type("application/octet-stream"), "application/octet-stream");
  EXPECT_EQ(part_content_type("image/svg+xml;q=1"), "image/svg+xml;q=1");
  EXPECT_EQ(part_content_type("text"), std::nullopt);
  EXPECT_EQ(part_content_type("text/"), std::nullopt);
  EXPECT_EQ(part_content_type("/plain"), std::nullopt);
  EXPECT_EQ(part_content_type("text/plain garbage"), std::nullopt);
  EXPECT_EQ(part_content_type(""), std::nullopt);
}

// The delimiter is CRLF, "--" and the boundary, so a part's data keeps any CRLFs that come before
// it. Part 1 ends "line2\r\n\r\n" because a further "\r\n--XyZ" follows. Text before the first
// boundary and after the closing one is ignored, even when it looks like a boundary. The third
// part has an empty header block and empty data.
TEST(MultipartReaderTest, PartsWithPreambleAndEpilogue) {
  const std::string body =
      "preamble, ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"text\"\r\n"
      "\r\n"
      "hello\r\n"
      "--XyZ   \t\r\n"  // transport padding after the boundary
      "content-disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "line1\r\nline2\r\n\r\n"
      "\r\n--XyZ\r\n"
      "\r\n"  // a part with no headers at all
      "\r\n--XyZ--\r\n"
      "epilogue --XyZ\r\n garbage";
  Parsed p = run_all_splits("XyZ", body);
  ASSERT_FALSE(p.error) << *p.error;
  ASSERT_EQ(p.parts.size(), 3u);
  EXPECT_EQ(p.parts[0].headers.name, "text");
  EXPECT_EQ(p.parts[0].headers.file_name, std::nullopt);
  EXPECT_EQ(p.parts[0].headers.content_type, std::nullopt);
  EXPECT_EQ(p.parts[0].data, "hello");
  EXPECT_EQ(p.parts[1].headers.file_name, "a.txt");
  EXPECT_EQ(p.parts[1].headers.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(p.parts[1].data, "line1\r\nline2\r\n\r\n");
  EXPECT_EQ(p.parts[2].data, "");
  EXPECT_FALSE(p.parts[2].headers.name);
}

TEST(MultipartReaderTest, DataThatAlmostMatchesTheDelimiter) {
  // Near-misses of "\r\n--bnd" inside the data, including one at the very
  // end before the real delimiter, must come out as data.
  const std::string data = "a\r\n--bn\r\n-\r\n--bnx--bnd\r\r\n\r\n--b";
  // The reader must hold back a possible partial delimiter, such as "\r\n--b" at the end of the
  // data, until a later byte settles whether it is one.
  const std::string body = "--bnd\r\n\r\n" + data + "\r\n--bnd--";
  Parsed p = run_all_splits("bnd", body);
  ASSERT_FALSE(p.error) << *p.error;
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, data);
}

TEST(MultipartReaderTest, NoPartsAndBinaryData) {
  // A closing delimiter with no parts ends cleanly, with no error and no parts.
  Parsed empty = run_all_splits("b", "--b--");
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.parts.empty());

  std::string bin;
  // i * 7 % 256 runs through every byte value, since 7 and 256 share no factor.
  for (int i = 0; i < 2048; ++i) bin += static_cast<char>(i * 7 % 256);
  Parsed p = run_all_splits("b", "--b\r\n\r\n" + bin + "\r\n--b--\r\n");
  ASSERT_FALSE(p.error);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data, bin);
}

TEST(MultipartReaderTest, MalformedBodies) {
  // A 17 KiB header line, and a 20 KiB header block that never ends, both exceed the header size
  // limit. 40 short lines exceed the limit on how many headers a part may have.
  const std::string big_header = "X-Pad: " + std::string(17 * 1024, 'p') + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 40; ++i) many_lines += "X-N: 1\r\n";
  // A body that ends before the closing "--" is incomplete. Anything other than whitespace and
  // CRLF after the boundary breaks the boundary line, and that includes a bare LF. A header line
  // needs a non-empty name without spaces, followed by a colon, and the first line of a block
  // cannot be a continuation.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", kErrIncomplete},
      {"no boundary anywhere", kErrIncomplete},
      {"--b\r\n\r\nunfinished data", kErrIncomplete},
      {"--b\r\nContent-Type: text/plain\r\n", kErrIncomplete},
      {"--b\r\n\r\ndata\r\n--b", kErrIncomplete},  // no closing "--"
      {"--b", kErrIncomplete},
      {"--bX\r\n\r\n\r\n--b--", kErrBoundaryLine},
      {"--b\n\r\n\r\n--b--", kErrBoundaryLine},  // bare LF after the boundary
      {"--b\r\n" + big_header + "\r\n\r\n--b--", kErrHeaderTooLarge},
      {"--b\r\n" + std::string(20 * 1024, 'h'), kErrHeaderTooLarge},  // never terminated
      {"--b\r\n" + many_lines + "\r\n\r\n--b--", kErrTooManyHeaders},
      {"--b\r\nno colon here\r\n\r\n\r\n--b--", kErrHeaderLine},
      {"--b\r\n: empty name\r\n\r\n\r\n--b--", kErrHeaderLine},
      {"--b\r\nBad Name: x\r\n\r\n\r\n--b--", kErrHeaderLine},
      {"--b\r\n folded first\r\n\r\n\r\n--b--", kErrHeaderLine},
      {"--b\r\nA: x\ny\r\n\r\n\r\n--b--", kErrHeaderLine},
  };
  for (const auto& [body, want] : cases) {
    Parsed p = run_all_splits("b", body);
    ASSERT_TRUE(p.error) << body.substr(0, 60);
    EXPECT_EQ(*p.error, want) << body.substr(0, 60);
  }
}

// A line that starts with a space continues the previous header, so the filename on the folded
// line still counts.
TEST(MultipartReaderTest, FoldedHeaderContinuesTheField) {
  Parsed p =
      run_all_splits("b", "--b\r\nContent-Disposition: form-data;\r\n filename=\"folded.txt\"\r\n\r\nx\r\n--b--");
  ASSERT_FALSE(p.error);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].headers.file_name, "folded.txt");
}

// There are 8 MiB of data with a CR every 4099 bytes. Each CR starts a possible delimiter that
// fails later, and the data is fed in 64 KiB pieces.
TEST(MultipartReaderTest, BufferStaysBoundedForLargeParts) {
  const std::string boundary = "----boundary1234567890";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
  const std::size_t size = 8 * 1024 * 1024;
  std::string data(size, 'z');
  for (std::size_t i = 0; i < size; i += 4099) data[i] = '\r';  // many false starts
  body += data;
  body += "\r\n--" + boundary + "--\r\n";
  const std::size_t piece = 64 * 1024;
  Parsed p = run(boundary, body, piece);
  ASSERT_FALSE(p.error);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].data.size(), size);
  EXPECT_TRUE(p.parts[0].data == data);
  // One read plus less than a delimiter held back, never the part.
  EXPECT_LE(p.max_buffered, piece + boundary.size() + 4);
}

// This is the in-place input path. prepare(4) returns writable space inside the reader, which may
// not be exactly 4 bytes, so the copy is capped at room.size(). commit(n) then makes the n bytes
// readable.
TEST(MultipartReaderTest, PrepareCommitReadsInPlace) {
  Reader r("q");
  const std::string body = "--q\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nabc\r\n--q--";
  std::string got;
  std::size_t off = 0;
  for (;;) {
    auto ev = r.next();
    if (ev.kind == Reader::Kind::need_more) {
      // Once the whole body is in, finish() is called and the loop goes straight back to next() to
      // collect the closing events.
      if (off == body.size()) {
        r.finish();
        continue;
      }
      auto room = r.prepare(4);
      std::size_t n = std::min<std::size_t>(room.size(), body.size() - off);
      std::copy_n(body.data() + off, n, room.data());
      r.commit(n);
      off += n;
    } else if (ev.kind == Reader::Kind::data) {
      got += ev.data;
    } else if (ev.kind == Reader::Kind::done || ev.kind == Reader::Kind::error) {
      EXPECT_EQ(ev.kind, Reader::Kind::done) << r.error();
      break;
    }
  }
  EXPECT_EQ(got, "abc");
}

}  // namespace
}  // namespace harbolite::http::multipart
