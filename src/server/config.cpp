/*
 * Decodes AppConfig from a parsed JSON value given either as an object keyed by field name or as
 * an array in field order, and encodes ServerStatus as JSON. Both forms check each value against
 * the kFields table through decode_field, then build maps table positions onto struct members.
 * Errors come back as text that names the offending value.
 */
#include "server/config.hpp"

#include <array>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json.hpp"

namespace harbolite {

namespace {

using json::FieldSpec;
using json::FieldType;

// Used by build when diskMinFreeMb is absent.
constexpr std::uint64_t kDefaultDiskMinFreeMb = 500;

// The order is fixed: an entry's index is its position in the array form and the index build
// reads. Only diskMinFreeMb is marked not required.
constexpr std::array<FieldSpec, 8> kFields{{
    {"autoStart", FieldType::boolean},
    {"uploadDir", FieldType::string},
    {"port", FieldType::u16},
    {"passwordEnabled", FieldType::boolean},
    {"password", FieldType::string},
    {"httpsEnabled", FieldType::boolean},
    {"bindIpv6", FieldType::boolean},
    {"diskMinFreeMb", FieldType::u64, false},
}};
// A minimum of 7 elements lets the array form leave off the trailing diskMinFreeMb.
constexpr json::RecordSpec kSpec{"AppConfig", kFields, 7};

// Produces the "found" half of error messages, e.g. integer `-1` or a quoted string.
std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return "floating point `" + json::shortest_float(v.get_double()) + "`";
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return "string " + json::debug_quoted({s.data(), s.size()});
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "null";
}

std::expected<json::FieldValue, std::string> decode_field(const FieldSpec& f, const boost::json::value& v) {
  json::FieldValue out;
  // Marks the field as present, which build uses to tell an explicit diskMinFreeMb from a missing
  // one.
  out.given = true;
  auto wrong = [&](std::string_view what) {
    return std::unexpected(fmt::format("invalid {}: {}, expected {}", what, describe(v), json::expected_text(f.type)));
  };
  switch (f.type) {
    case FieldType::boolean:
      if (!v.is_bool()) return wrong("type");
      out.flag = v.get_bool();
      break;
    case FieldType::string:
      if (!v.is_string()) return wrong("type");
      out.text.assign(v.get_string().data(), v.get_string().size());
      break;
    case FieldType::u16:
    case FieldType::u64: {
      // The u16 limit is 65535, so a port of 70000 fails as an invalid value rather than an
      // invalid type.
      std::uint64_t max = f.type == FieldType::u16 ? 0xffff : std::uint64_t(-1);
      if (v.is_int64()) {
        // A negative integer has the right kind but the wrong range, so it is reported as an
        // invalid value.
        if (v.get_int64() < 0) return wrong("value");
        out.number = static_cast<std::uint64_t>(v.get_int64());
      } else if (v.is_uint64()) {
        out.number = v.get_uint64();
      } else {
        return wrong("type");
      }
      if (out.number > max) return wrong("value");
      break;
    }
  }
  return out;
}

AppConfig build(std::array<json::FieldValue, 8>& f) {
  AppConfig c;
  c.auto_start = f[0].flag;
  c.upload_dir = std::move(f[1].text);
  // This cast cannot truncate, because decode_field already capped the value at 0xffff.
  c.port = static_cast<std::uint16_t>(f[2].number);
  c.password_enabled = f[3].flag;
  c.password = std::move(f[4].text);
  c.https_enabled = f[5].flag;
  c.bind_ipv6 = f[6].flag;
  c.disk_min_free_mb = f[7].given ? f[7].number : kDefaultDiskMinFreeMb;
  return c;
}

}  // namespace

std::expected<AppConfig, std::string> decode_app_config(const boost::json::value& v) {
  std::array<json::FieldValue, 8> fields;
  if (const auto* obj = v.if_object()) {
    std::array<bool, 8> seen{};
    for (const auto& entry : *obj) {
      std::string_view key(entry.key().data(), entry.key().size());
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Keys not in the table match no entry and are skipped without error.
        if (kFields[i].key != key) continue;
        // A repeated key is rejected rather than letting the last value win.
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        auto d = decode_field(kFields[i], entry.value());
        if (!d) return std::unexpected(std::move(d.error()));
        fields[i] = std::move(*d);
        break;
      }
    }
    // Runs only after every given field has decoded, so a bad value is reported ahead of a missing
    // field.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i].key));
    }
    return build(fields);
  }
  if (const auto* arr = v.if_array()) {
    // Elements are decoded before the length checks, so a 9-element array with a bad first value
    // reports the value error, not the length.
    std::size_t n = std::min(arr->size(), kFields.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto d = decode_field(kFields[i], (*arr)[i]);
      if (!d) return std::unexpected(std::move(d.error()));
      fields[i] = std::move(*d);
    }
    if (arr->size() < kSpec.min_elements)
      return std::unexpected(fmt::format("invalid length {}, expected struct AppConfig with 8 elements", arr->size()));
    if (arr->size() > kFields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", arr->size()));
    return build(fields);
  }
  // Scalars and null fall through to here, e.g. "invalid type: null, expected struct AppConfig".
  return std::unexpected(fmt::format("invalid type: {}, expected struct AppConfig", describe(v)));
}

std::string encode_server_status(const ServerStatus& s) {
  // Keys are written in a fixed order by appending directly to the string.
  std::string out = "{\"running\":";
  json::append_bool(out, s.running);
  out += ",\"port\":";
  json::append_uint(out, s.port);
  out += ",\"bindIpv6\":";
  json::append_bool(out, s.bind_ipv6);
  out += ",\"ownerToken\":";
  json::append_string(out, s.owner_token);
  out += ",\"startedAt\":";
  json::append_int(out, s.started_at);
  out += '}';
  return out;
}

}  // namespace harbolite
