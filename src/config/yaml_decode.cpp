/*
 * Turns YAML bytes into a Config in two passes. buildTree feeds libyaml's events for the first
 * document into a flat Node array, resolving each alias to the index of its anchored node. Decoder
 * then walks that array from the root, with one method per target struct that passes each key to a
 * Field callback. The callback returns nullopt for an unknown key, an Error for a bad value, or an
 * empty Error for success. decode ties the two passes together.
 */
#include <yaml.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "config/yaml_internal.h"

namespace durev::config::yamlio {
namespace {

namespace key = allowlist::yaml_key;

// These are full tag forms, as they appear in the tag field of libyaml events; shortTag cuts the
// 18-character prefix back to "!!" for messages.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// One node of the first document. Nodes live in one array and refer to each
// other by index, so deep input cannot blow the stack when the tree goes away,
// and an alias is just a second reference to the anchored node.
struct Node {
  enum Kind { kScalar, kSeq, kMap } kind = kScalar;
  std::string value;             // scalar text
  std::string tag;               // explicit tag, empty when none
  bool plain = false;            // plain style without a tag: its meaning is resolved
  int line = 0;                  // 1-based
  std::vector<size_t> children;  // sequence items, or key, value, key, value...
};

Error fail(int line, std::string_view msg) {
  return Error::New("yaml: line " + std::to_string(line) + ": " + std::string(msg));
}

int lineAtOffset(std::string_view bytes, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < bytes.size(); i++) {
    if (bytes[i] == '\n') line++;
  }
  return line;
}

Error syntaxError(const yaml_parser_t& p, std::string_view bytes) {
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  // A reader error, such as bad encoding, carries only a byte offset, so its line is counted from
  // the input itself.
  if (p.error == YAML_READER_ERROR) return fail(lineAtOffset(bytes, p.problem_offset), problem);
  // A scanner error is best placed where the broken token began (the opening
  // quote of an unterminated string); a parser error where it was found.
  bool useContext = p.error == YAML_SCANNER_ERROR && p.context;
  // libyaml marks count lines from 0, hence the +1.
  int line = static_cast<int>((useContext ? p.context_mark : p.problem_mark).line) + 1;
  return fail(line, problem);
}

// Owns the libyaml parser, so it is deleted on every return path of buildTree, error returns
// included.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// live is set only after yaml_parser_parse succeeds, so a failed parse never deletes an event that
// was never filled in. Each loop pass frees its event when the event leaves scope.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// The nesting limit, checked each time a sequence or mapping opens.
constexpr size_t kMaxDepth = 1000;

std::string cstr(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Builds the node array of the first document; root stays unset when the
// input holds no document.
Error buildTree(std::string_view bytes, std::vector<Node>& nodes, std::optional<size_t>& root) {
  Parser parser;
  // The parser reads straight from the caller's bytes, which must outlive this function.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  struct Frame {
    size_t node;
    std::string anchor;
  };
  // Containers still open, innermost last; each one's anchor waits here until its end event.
  std::vector<Frame> stack;
  std::map<std::string, size_t> anchors;
  // The first node seen, with no container open, becomes the root. Any later node is appended to
  // the innermost open container, so a mapping's children alternate between key and value.
  auto attach = [&](size_t idx) {
    if (stack.empty())
      root = idx;
    else
      nodes[stack.back().node].children.push_back(idx);
  };
  for (;;) {
    Event ev;
    // On failure the event is not yet live, so only the parser is cleaned up.
    if (!yaml_parser_parse(&parser.p, &ev.e)) return syntaxError(parser.p, bytes);
    ev.live = true;
    const int line = static_cast<int>(ev.e.start_mark.line) + 1;
    switch (ev.e.type) {
      // An input with no document reaches stream end without creating any node, so root stays
      // unset.
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts.
        return {};
      case YAML_ALIAS_EVENT: {
        auto name = cstr(ev.e.data.alias.anchor);
        auto it = anchors.find(name);
        // An anchor is known only once its node is complete. An alias to a container that is still
        // open, or to an anchor defined later, fails here.
        if (it == anchors.end()) return fail(line, "unknown anchor '" + name + "' referenced");
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n;
        n.kind = Node::kScalar;
        n.value.assign(reinterpret_cast<const char*>(ev.e.data.scalar.value), ev.e.data.scalar.length);
        n.tag = cstr(ev.e.data.scalar.tag);
        n.plain = ev.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && n.tag.empty();
        n.line = line;
        nodes.push_back(std::move(n));
        attach(nodes.size() - 1);
        // A scalar is complete at once, so its anchor is registered immediately. A later anchor
        // with the same name replaces it for the aliases that follow.
        if (ev.e.data.scalar.anchor) anchors[cstr(ev.e.data.scalar.anchor)] = nodes.size() - 1;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        Node n;
        n.kind = seq ? Node::kSeq : Node::kMap;
        n.tag = cstr(seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag);
        n.line = line;
        nodes.push_back(std::move(n));
        attach(nodes.size() - 1);
        // Registered when the node ends, so that a node cannot contain itself.
        stack.push_back(
            {nodes.size() - 1, cstr(seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor)});
        // The scanner's work per token grows with the nesting, so deep input
        // would take quadratic time; no configuration comes near this.
        if (stack.size() > kMaxDepth) return fail(line, "exceeded max depth of " + std::to_string(kMaxDepth));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!stack.empty()) {
          // Now that the container is complete, later aliases may refer to it.
          if (!stack.back().anchor.empty()) anchors[stack.back().anchor] = stack.back().node;
          stack.pop_back();
        }
        break;
      default: break;
    }
  }
}

// Walks the node tree into a Config. Every call of visit counts against one budget, so a node
// reached through many aliases is paid for once per reach.
class Decoder {
 public:
  explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // Entry point for the root node; a null root leaves c untouched.
  Error config(size_t i, Config& c) {
    return mapping(i, "config.Config", [&](std::string_view k, size_t v) -> std::optional<Error> {
      if (k == "gateway") return str(v, c.Gateway);
      if (k == "proxy") return str(v, c.Proxy);
      if (k == "log_level") return str(v, c.LogLevel);
      if (k == "updates") return updates(v, c.Updates);
      if (k == "allow") return list(v, c.Allow);
      return std::nullopt;
    });
  }

 private:
  using Field = std::function<std::optional<Error>(std::string_view key, size_t value)>;

  Error updates(size_t i, Updates& u) {
    return mapping(i, "config.Updates", [&](std::string_view k, size_t v) -> std::optional<Error> {
      if (k == "disabled") return boolean(v, u.Disabled);
      if (k == "manifest_url") return str(v, u.ManifestURL);
      return std::nullopt;
    });
  }

  Error list(size_t i, allowlist::List& l) {
    return mapping(i, "allowlist.List", [&](std::string_view k, size_t v) -> std::optional<Error> {
      if (k == key::kHTTP)
        return sequence(v, "[]allowlist.HTTPRule", l.HTTP,
                        [&](size_t e, allowlist::HTTPRule& r) { return httpRule(e, r); });
      if (k == key::kSQL)
        return sequence(v, "[]allowlist.DBRule", l.SQL, [&](size_t e, allowlist::DBRule& r) { return dbRule(e, r); });
      return std::nullopt;
    });
  }

  Error httpRule(size_t i, allowlist::HTTPRule& r) {
    return mapping(i, "allowlist.HTTPRule", [&](std::string_view k, size_t v) -> std::optional<Error> {
      if (k == key::kHost) return str(v, r.Host);
      if (k == key::kPorts) return ints(v, r.Ports);
      if (k == key::kSchemes) return strs(v, r.Schemes);
      if (k == key::kPathPrefix) return str(v, r.PathPrefix);
      if (k == key::kMethods) return strs(v, r.Methods);
      if (k == key::kCAFile) return str(v, r.CAFile);
      if (k == key::kInsecureSkipVerify) return boolean(v, r.InsecureSkipVerify);
      return std::nullopt;
    });
  }

  Error dbRule(size_t i, allowlist::DBRule& r) {
    return mapping(i, "allowlist.DBRule", [&](std::string_view k, size_t v) -> std::optional<Error> {
      if (k == key::kEngine) return str(v, r.Engine);
      if (k == key::kHost) return str(v, r.Host);
      if (k == key::kPort) return integer(v, r.Port);
      if (k == key::kDatabases) return strs(v, r.Databases);
      if (k == key::kEncrypt) return str(v, r.Encrypt);
      if (k == key::kTrustServerCertificate) return boolean(v, r.TrustServerCertificate);
      if (k == key::kCAFile) return str(v, r.CAFile);
      if (k == key::kLegacyAuth) return boolean(v, r.LegacyAuth);
      return std::nullopt;
    });
  }

  // Suppose there are 50 nodes: the 1000051st visit fails. Without aliases, each node is visited
  // at most once, so only aliasing can reach this limit.
  const Node* visit(size_t i, Error& err) {
    // Aliases let a small file name the same node many times; bound the work.
    if (++visits_ > nodes_.size() + kAliasBudget) {
      err = Error::New("yaml: document contains excessive aliasing");
      return nullptr;
    }
    return &nodes_[i];
  }

  // A node is null when it has a !!null tag, or when it is a plain scalar that resolves to null. A
  // quoted scalar is never null.
  bool isNull(const Node& n) const {
    if (n.kind != Node::kScalar) return false;
    if (n.tag == kNullTag) return true;
    return n.plain && resolvePlain(n.value).kind == Plain::kNull;
  }

  // The tag shown in type errors.
  std::string shortTag(const Node& n) const {
    if (n.kind == Node::kMap) return "!!map";
    if (n.kind == Node::kSeq) return "!!seq";
    if (!n.tag.empty()) {
      // The prefix is 18 characters long, so "tag:yaml.org,2002:int" becomes "!!int"; any other
      // tag is shown whole.
      if (HasPrefix(n.tag, "tag:yaml.org,2002:")) return "!!" + n.tag.substr(18);
      return n.tag;
    }
    // A quoted or block scalar without a tag is a string.
    if (!n.plain) return "!!str";
    switch (resolvePlain(n.value).kind) {
      case Plain::kNull: return "!!null";
      case Plain::kBool: return "!!bool";
      case Plain::kInt: return "!!int";
      case Plain::kFloat: return "!!float";
      case Plain::kTimestamp: return "!!timestamp";
      case Plain::kStr: break;
    }
    return "!!str";
  }

  Error typeError(const Node& n, std::string_view type) const {
    std::string msg = "cannot unmarshal " + shortTag(n);
    if (n.kind == Node::kScalar) {
      // A short, one-line excerpt of the value.
      std::u32string v = ToUTF32(n.value);
      // Counted in code points, not bytes. A 14-character value shows its first 7 followed by
      // "...", while a value of 10 or fewer is shown whole.
      if (v.size() > 10) v = v.substr(0, 7) + U"...";
      std::string shown;
      for (char32_t c : v) {
        // Control characters, newlines included, become spaces so the message stays on one line.
        if (c < 0x20 || c == 0x7f) c = ' ';
        AppendUTF8(shown, c);
      }
      msg += " `" + shown + "`";
    }
    msg += " into ";
    msg += type;
    return fail(n.line, msg);
  }

  Error mapping(size_t i, std::string_view type, const Field& field) {
    Error err;
    const Node* n = visit(i, err);
    if (!n) return err;
    // A null mapping, such as "updates:" with nothing after it, leaves the target at its defaults
    // instead of failing.
    if (isNull(*n)) return {};
    if (n->kind != Node::kMap) return typeError(*n, type);
    const auto& ch = n->children;
    // A key given twice is an error wherever it appears in the mapping.
    std::map<std::string, int> seen;
    for (size_t k = 0; k + 1 < ch.size(); k += 2) {
      const Node& kn = nodes_[ch[k]];
      // Only a scalar key can name a field; a sequence or mapping used as a key fails here.
      if (kn.kind != Node::kScalar) return fail(kn.line, "invalid map key: " + shortTag(kn));
      auto [it, fresh] = seen.emplace(kn.value, kn.line);
      if (!fresh) {
        return fail(kn.line,
                    "mapping key " + Quote(kn.value) + " already defined at line " + std::to_string(it->second));
      }
    }
    for (size_t k = 0; k + 1 < ch.size(); k += 2) {
      const Node& kn = nodes_[ch[k]];
      // Values are decoded in document order, and decoding stops at the first error. An unknown
      // key is reported at its own line.
      auto r = field(kn.value, ch[k + 1]);
      if (!r) return fail(kn.line, "field " + kn.value + " not found in type " + std::string(type));
      if (*r) return *r;
    }
    return {};
  }

  template <class T, class F>
  Error sequence(size_t i, std::string_view type, std::vector<T>& out, F each) {
    Error err;
    const Node* n = visit(i, err);
    if (!n) return err;
    // A null sequence empties the target.
    if (isNull(*n)) {
      out.clear();
      return {};
    }
    if (n->kind != Node::kSeq) return typeError(*n, type);
    // Items are built in a separate vector and moved into out only when all of them succeed, so a
    // failing item leaves out as it was.
    std::vector<T> items;
    items.reserve(n->children.size());
    for (size_t c : n->children) {
      items.emplace_back();
      if (auto e = each(c, items.back())) return e;
    }
    out = std::move(items);
    return {};
  }

  Error strs(size_t i, std::vector<std::string>& out) {
    return sequence(i, "[]string", out, [&](size_t e, std::string& s) { return str(e, s); });
  }

  Error ints(size_t i, std::vector<int64_t>& out) {
    return sequence(i, "[]int", out, [&](size_t e, int64_t& v) { return integer(e, v); });
  }

  Error str(size_t i, std::string& out) {
    Error err;
    const Node* n = visit(i, err);
    if (!n) return err;
    // Null gives the empty string. Any other scalar, plain or quoted, is taken as its text, so a
    // plain 8080 or true in a string field becomes the string "8080" or "true".
    if (isNull(*n)) {
      out.clear();
      return {};
    }
    if (n->kind != Node::kScalar) return typeError(*n, "string");
    // Base64 may be broken across lines, so spaces, tabs and line breaks are dropped before
    // decoding. This reads back the !!binary form that scalar writes for bytes that are not UTF-8.
    if (n->tag == kBinaryTag) {
      std::string compact;
      for (char c : n->value) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
      }
      auto dec = Base64StdDecode(compact);
      if (!dec) return fail(n->line, "!!binary value contains invalid base64 data");
      out = std::move(*dec);
      return {};
    }
    out = n->value;
    return {};
  }

  Error integer(size_t i, int64_t& out) {
    Error err;
    const Node* n = visit(i, err);
    if (!n) return err;
    if (isNull(*n)) {
      out = 0;
      return {};
    }
    // Quoted or tagged numbers are refused: 8080 in quotes is a string, not an int.
    if (n->kind != Node::kScalar || !n->plain) return typeError(*n, "int");
    Plain p = resolvePlain(n->value);
    // An integer beyond 64 bits falls through to the type error instead of wrapping.
    if (p.kind == Plain::kInt && !p.overflow) {
      out = p.i;
      return {};
    }
    // A whole number written as a float still names an integer.
    if (p.kind == Plain::kFloat && std::isfinite(p.f) && std::trunc(p.f) == p.f && p.f >= -9.2233720368547758e18 &&
        p.f < 9.2233720368547758e18) {
      out = static_cast<int64_t>(p.f);
      return {};
    }
    return typeError(*n, "int");
  }

  Error boolean(size_t i, bool& out) {
    Error err;
    const Node* n = visit(i, err);
    if (!n) return err;
    if (isNull(*n)) {
      out = false;
      return {};
    }
    if (n->kind != Node::kScalar) return typeError(*n, "bool");
    // A plain scalar that resolvePlain reads as a bool is taken first.
    if (n->plain) {
      Plain p = resolvePlain(n->value);
      if (p.kind == Plain::kBool) {
        out = p.b;
        return {};
      }
    }
    // YAML 1.1 spellings (yes, no, on, off) still read as booleans here.
    if (n->tag.empty() || n->tag == kStrTag) {
      // Quoted values without a tag reach this check too, so a quoted yes also reads as true.
      bool v = false;
      if (isOldBool(n->value, &v)) {
        out = v;
        return {};
      }
    }
    return typeError(*n, "bool");
  }

  // The number of extra visits allowed beyond one per node.
  static constexpr size_t kAliasBudget = 1000000;
  const std::vector<Node>& nodes_;
  size_t visits_ = 0;
};

}  // namespace

Error decode(std::string_view bytes, Config& out) {
  std::vector<Node> nodes;
  std::optional<size_t> root;
  if (auto e = buildTree(bytes, nodes, root)) return e;
  // An input with no document, such as an empty or comment-only file, leaves out unchanged and is
  // not an error.
  if (!root) return {};
  // nodes must outlive the Decoder, which keeps only a reference to it.
  Decoder d(nodes);
  return d.config(*root, out);
}

}  // namespace durev::config::yamlio
