#include "net/discovery/dns.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/ascii.h"

namespace torvex::net::discovery::dns {

namespace {

bool label_equal(const std::string& a, const std::string& b) { return equals_ignoring_case(a, b); }

// Compression pointers that one packet may have followed in all. An encoder
// needs one per name and a few more for nested suffixes; a packet of
// pointers chained to each other would otherwise cost quadratic work.
constexpr std::size_t kMaxPointerHops = 4096;

// Reads from a packet; every access is checked against its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }

  Result<uint16_t> u16() {
    if (data_.size() - pos_ < 2) return fail("truncated packet");
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return uint32_t{*hi} << 16 | *lo;
  }

  // A name at the current position whose own (not jumped-to) bytes end before `limit`.
  Result<Name> name(std::size_t limit) {
    std::vector<std::string> labels;
    std::size_t p = pos_;
    std::size_t resume = 0;      // where reading goes on after the name; 0 = not jumped
    std::size_t jump_limit = p;  // every pointer must point before this, so jumps always go back
    std::size_t end = limit;
    std::size_t wire = 1;
    for (;;) {
      if (p >= end) return fail("truncated name");
      uint8_t len = data_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= end) return fail("truncated compression pointer");
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[p + 1];
        if (target >= jump_limit) return fail("compression pointer does not point back (loop)");
        if (++hops_ > kMaxPointerHops) return fail("too many compression pointers in one packet");
        if (resume == 0) resume = p + 2;
        jump_limit = target;
        p = target;
        end = data_.size();
        continue;
      }
      if ((len & 0xC0) != 0) return fail(fmt::format("unknown label type {:#04x}", len & 0xC0));
      if (len == 0) {
        if (resume == 0) resume = p + 1;
        break;
      }
      if (end - p - 1 < len) return fail("truncated label");
      wire += 1 + len;
      if (wire > kMaxNameWire) return fail("name longer than 255 bytes");
      labels.emplace_back(reinterpret_cast<const char*>(data_.data() + p + 1), len);
      p += 1 + len;
    }
    pos_ = resume;
    return Name(std::move(labels));
  }

  Result<std::span<const uint8_t>> bytes(std::size_t n) {
    if (data_.size() - pos_ < n) return fail("truncated record data");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t hops_ = 0;
};

#define TRY_ASSIGN(var, expr)                                       \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

Result<RData> parse_rdata(Reader& r, uint16_t type, std::size_t rdlen) {
  const std::size_t start = r.pos();
  if (r.size() - start < rdlen) return fail("truncated record data");
  const std::size_t end = start + rdlen;
  auto must_end = [&](RData d) -> Result<RData> {
    if (r.pos() != end) return fail(fmt::format("record data of type {} has the wrong length", type));
    return d;
  };
  switch (type) {
    case kA:
    case kAaaa: {
      const std::size_t want = type == kA ? 4 : 16;
      if (rdlen != want) return fail(fmt::format("address record of length {}", rdlen));
      TRY_ASSIGN(b, r.bytes(want));
      if (type == kA) {
        AData a;
        std::copy(b.begin(), b.end(), a.addr.begin());
        return a;
      }
      AaaaData a;
      std::copy(b.begin(), b.end(), a.addr.begin());
      return a;
    }
    case kPtr: {
      TRY_ASSIGN(n, r.name(end));
      return must_end(PtrData{std::move(n)});
    }
    case kSrv: {
      if (rdlen < 7) return fail("truncated SRV record");
      SrvData s;
      s.priority = *r.u16();
      s.weight = *r.u16();
      s.port = *r.u16();
      TRY_ASSIGN(n, r.name(end));
      s.target = std::move(n);
      return must_end(std::move(s));
    }
    case kTxt: {
      TxtData t;
      while (r.pos() < end) {
        TRY_ASSIGN(len, r.bytes(1));
        if (end - r.pos() < len[0]) return fail("TXT string runs past its record");
        TRY_ASSIGN(s, r.bytes(len[0]));
        t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      // No strings at all reads as one empty string (RFC 6763 section 6.1).
      if (t.strings.empty()) t.strings.emplace_back();
      return t;
    }
    default: {
      TRY_ASSIGN(b, r.bytes(rdlen));
      return RawData{std::vector<uint8_t>(b.begin(), b.end())};
    }
  }
}

Result<Record> parse_record(Reader& r) {
  TRY_ASSIGN(name, r.name(r.size()));
  TRY_ASSIGN(type, r.u16());
  TRY_ASSIGN(cls, r.u16());
  TRY_ASSIGN(ttl, r.u32());
  TRY_ASSIGN(rdlen, r.u16());
  TRY_ASSIGN(data, parse_rdata(r, type, rdlen));
  Record rec;
  rec.name = std::move(name);
  rec.type = type;
  rec.rrclass = cls & ~kTopBit;
  rec.cache_flush = (cls & kTopBit) != 0;
  rec.ttl = ttl;
  rec.data = std::move(data);
  return rec;
}

class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  void name(const Name& n) {
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (compress_) {
        std::string key = suffix_key(labels, i);
        if (auto it = offsets_.find(key); it != offsets_.end()) {
          u16(static_cast<uint16_t>(0xC000 | it->second));
          return;
        }
        if (out_.size() < 0x3FFF) offsets_.emplace(std::move(key), static_cast<uint16_t>(out_.size()));
      }
      u8(static_cast<uint8_t>(labels[i].size()));
      raw(labels[i]);
    }
    u8(0);
  }

  void rdata(uint16_t type, const RData& data) {
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
            raw(d.addr);
          } else if constexpr (std::is_same_v<T, PtrData>) {
            name(d.target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            name(d.target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            if (d.strings.empty()) u8(0);  // an empty TXT record holds one empty string
            for (const auto& s : d.strings) {
              const std::size_t n = std::min<std::size_t>(s.size(), 255);
              u8(static_cast<uint8_t>(n));
              raw(std::string_view(s).substr(0, n));
            }
          } else {
            raw(d.bytes);
          }
        },
        data);
    (void)type;
  }

  void record(const Record& rec) {
    name(rec.name);
    u16(rec.type);
    u16(static_cast<uint16_t>(rec.rrclass | (rec.cache_flush ? kTopBit : 0)));
    u32(rec.ttl);
    const std::size_t len_at = out_.size();
    u16(0);
    rdata(rec.type, rec.data);
    const std::size_t len = out_.size() - len_at - 2;
    out_[len_at] = static_cast<uint8_t>(len >> 8);
    out_[len_at + 1] = static_cast<uint8_t>(len);
  }

  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  static std::string suffix_key(const std::vector<std::string>& labels, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < labels.size(); ++i) {
      key.push_back(static_cast<char>(labels[i].size()));
      key += labels[i];
    }
    return key;
  }

  bool compress_;
  std::vector<uint8_t> out_;
  std::map<std::string, uint16_t> offsets_;
};

}  // namespace

Result<Name> Name::parse(std::string_view text) {
  std::vector<std::string> labels;
  std::string cur;
  std::size_t wire = 1;
  auto finish_label = [&]() -> Result<> {
    if (cur.empty()) return fail(fmt::format("empty label in name '{}'", text));
    if (cur.size() > kMaxLabel) return fail(fmt::format("label longer than 63 bytes in name '{}'", text));
    wire += 1 + cur.size();
    labels.push_back(std::move(cur));
    cur.clear();
    return {};
  };
  if (text == ".") return Name{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto r = finish_label(); !r) return std::unexpected(r.error());
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return fail(fmt::format("dangling escape in name '{}'", text));
      const char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        if (i + 3 >= text.size()) return fail(fmt::format("short \\DDD escape in name '{}'", text));
        int v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '9') return fail(fmt::format("bad \\DDD escape in name '{}'", text));
          v = v * 10 + (d - '0');
        }
        if (v > 255) return fail(fmt::format("bad \\DDD escape in name '{}'", text));
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        cur.push_back(n);
        i += 1;
      }
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) {
    if (auto r = finish_label(); !r) return std::unexpected(r.error());
  }
  if (wire > kMaxNameWire) return fail(fmt::format("name '{}' longer than 255 bytes", text));
  return Name(std::move(labels));
}

std::string Name::text() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (const auto& label : labels_) {
    for (unsigned char c : label) {
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 && c != ' ') {
        out += fmt::format("\\{:03}", c);
      } else if (c == 0x7F) {
        out += "\\127";
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
  }
  return out;
}

Name Name::child(std::string label) const {
  std::vector<std::string> labels;
  labels.reserve(labels_.size() + 1);
  labels.push_back(std::move(label));
  labels.insert(labels.end(), labels_.begin(), labels_.end());
  return Name(std::move(labels));
}

std::size_t Name::wire_size() const {
  std::size_t n = 1;
  for (const auto& l : labels_) n += 1 + l.size();
  return n;
}

bool operator==(const Name& a, const Name& b) {
  return a.labels_.size() == b.labels_.size() &&
         std::equal(a.labels_.begin(), a.labels_.end(), b.labels_.begin(), label_equal);
}

std::string canonical(const Name& name) { return ascii_lower(name.text()); }

std::vector<uint8_t> rdata_bytes(const Record& record) {
  Writer w(false);
  w.rdata(record.type, record.data);
  return w.take();
}

Result<Message> parse(std::span<const uint8_t> packet) {
  Reader r(packet);
  Message m;
  uint16_t counts[4];
  if (packet.size() < 12) return fail("truncated header");
  m.id = *r.u16();
  m.flags = *r.u16();
  for (auto& c : counts) c = *r.u16();
  for (uint16_t i = 0; i < counts[0]; ++i) {
    TRY_ASSIGN(name, r.name(r.size()));
    TRY_ASSIGN(type, r.u16());
    TRY_ASSIGN(cls, r.u16());
    m.questions.push_back(Question{std::move(name), type, static_cast<uint16_t>(cls & ~kTopBit), (cls & kTopBit) != 0});
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      TRY_ASSIGN(rec, parse_record(r));
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

std::vector<uint8_t> encode(const Message& message) {
  Writer w(true);
  w.u16(message.id);
  w.u16(message.flags);
  w.u16(static_cast<uint16_t>(message.questions.size()));
  w.u16(static_cast<uint16_t>(message.answers.size()));
  w.u16(static_cast<uint16_t>(message.authorities.size()));
  w.u16(static_cast<uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<uint16_t>(q.qclass | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
    for (const auto& rec : *section) w.record(rec);
  return w.take();
}

}  // namespace torvex::net::discovery::dns
