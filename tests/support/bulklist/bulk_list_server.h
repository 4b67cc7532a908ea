#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/http/http_server.h"

namespace durev::testsupport {

// One JSON value, random but the same for the same (seed, i): numbers in
// every written form (1e3, 1.0, -0, 2E-7), strings with every escape, raw
// UTF-8, surrogate pairs and lone halves, nested objects and lists with
// white space inside, literals. With badUTF8, some strings carry bytes
// that are not UTF-8.
std::string RandomElement(uint64_t seed, size_t i, bool badUTF8 = false);

// A small object like the ones real APIs page through.
std::string SmallObject(size_t i);

// How a list is written and sent.
struct ListShape {
  size_t count = 0;
  // The text of element i (default: RandomElement(seed, i)).
  std::function<std::string(size_t)> element;
  uint64_t seed = 1;
  std::string before;    // text before '[', such as {"dados":{"itens":
  std::string after;     // text after ']'
  bool spaced = false;   // white space around elements and commas
  bool endless = false;  // elements forever; the list never closes

  int status = 200;
  HeaderList headers = {{"Content-Type", "application/json"}};
  size_t chunk = 64 * 1024;                     // bytes per write
  std::chrono::milliseconds pause{0};           // between writes
  std::chrono::milliseconds firstByteDelay{0};  // before the response head
  std::optional<size_t> cutAt;                  // send only this many body bytes
  bool cutAbruptly = false;                     // then drop the connection instead of ending the body
  bool contentLength = false;                   // a Content-Length head (the full size) instead of chunks
};

// The elements of a (finite) list, as their text.
std::vector<std::string> ListElements(const ListShape& shape);
// The whole body (finite lists only).
std::string ListBodyText(const ListShape& shape);

// A handler that writes the body as it generates it, never holding all of it.
Handler ServeList(ListShape shape);

}  // namespace durev::testsupport
