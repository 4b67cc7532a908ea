/*
 * Serves a large JSON list fetched over HTTP in pages. The first request for a given method, URL,
 * headers, body and path starts a background load. Later requests with the same key find the same
 * entry and get either a 202 loading result or a page sliced from the decoded items. Entries live
 * in entries_ under mu_, and each entry's doneMu and doneCv hand the load's result from the fetch
 * task to waiters. Entries are dropped after an error is served, once afterLast passes after the
 * last page, or after idle time, by sweeps at every acquire and in a periodic janitor. Destruction
 * stops the janitor, drops every entry and waits for the loads.
 */
#include "executor/bulk.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"

namespace durev::executor {

const durev::Error ErrBulkTooLarge = durev::Error::New("resposta acima do limite da carga");

namespace {

// The body ended inside the JSON, with no read error behind it.
const durev::Error ErrBulkIncomplete = durev::Error::New("JSON da carga incompleto");

using SteadyTime = Context::Clock::time_point;

int64_t millis(Context::Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Counts the body as it streams in and feeds the decoder at most max bytes.
// Past max nothing more is read: the load is too large, unless the list
// already ended within the first max bytes.
struct CapReader {
  // max is the byte cap, and n counts every byte received, including those past max.
  size_t max;
  size_t n = 0;
  bool over = false;

  // Example: with max 10 and pieces of 6 and 6 bytes, the first feeds 6 (n = 6). The second feeds
  // only the 4 bytes of room; n becomes 12, so over is set and reading stops. When the decoder
  // itself refuses more, reading stops without over.
  bool take(std::string_view piece, ListDecoder& dec) {
    const size_t before = n;
    n += piece.size();
    const size_t room = before >= max ? 0 : max - before;
    if (!dec.feed(piece.substr(0, std::min(piece.size(), room)))) return false;
    if (n > max) {
      over = true;
      return false;
    }
    return true;
  }
};

}  // namespace

struct Bulk::bulkEntry {
  uint64_t id = 0;
  std::string key;
  SteadyTime started;
  // Replaced in acquire by a context with the load timeout; the load runs under it.
  Context loadCtx = Context::Background();
  Canceller cancel;

  // Written by the load task before done is set; read only after.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::optional<BulkItems> items;
  std::optional<contract::HTTPResult> passthrough;
  durev::Error err;
  int64_t status = 0;

  // Guarded by Bulk::mu_.
  SteadyTime lastUsed;
  bool served = false;
};

std::unique_ptr<Bulk> newBulk(const Context& base, std::shared_ptr<const HTTP> http, Bulk::Clock now, bulkLimits lim) {
  return std::make_unique<Bulk>(base, std::move(http), std::move(now), lim);
}

Bulk::Bulk(const Context& base, std::shared_ptr<const HTTP> http, Clock now, bulkLimits lim)
    : http_(std::move(http)),
      log_(http_->Log),
      lim_(lim),
      now_(now ? std::move(now) : Clock([] { return Context::Clock::now(); })),
      base_(base),
      loads_(base),
      janitor_(base) {
  if (auto err = janitor_.start([this](const Context& ctx) { janitor(ctx); })) {
    // Entries are still swept at every acquire; only idle ones linger.
    log_.Warn("carga longa: limpeza periódica não iniciou", {{"err", err}});
  }
}

// The janitor stops first so that it cannot sweep during DropAll. DropAll cancels each load and
// waits for it, and then the load group is waited on.
Bulk::~Bulk() {
  janitor_.cancel();
  janitor_.wait();
  DropAll("agente parando");
  loads_.cancel();
  loads_.wait();
}

size_t Bulk::entryCount() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Each field is prefixed with its length, so boundaries cannot blur: "ab" then "c" gives 2:ab1:c,
// while "a" then "bc" gives 1:a2:bc. Header names are lowercased and sorted, with ties broken by
// the original names. Offset and limit are left out, so all pages share one load.
std::string bulkKey(const std::string& method, const boost::urls::url& url, const contract::HTTPCall& call) {
  std::string data;
  auto field = [&](std::string_view f) {
    data += std::to_string(f.size());
    data += ':';
    data += f;
  };
  field(method);
  field(url.buffer());
  std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> headers;
  for (const auto& h : call.headers) headers.emplace_back(ToLowerASCII(h.first), &h);
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->first < b.second->first;
  });
  for (const auto& [lower, h] : headers) {
    field(lower);
    field(h->second);
  }
  field(call.bodyEncoding);
  field(call.body);
  field(call.bulk ? std::string_view(call.bulk->path) : std::string_view());
  return HexEncode(Sha256(data));
}

contract::HTTPResult loadingResult(std::chrono::milliseconds elapsed) {
  contract::HTTPResult r;
  r.status = 202;
  r.headers["content-type"] = "application/json";
  r.body = "{\"carregando\":true,\"decorridoMs\":" + std::to_string(elapsed.count()) + "}";
  r.bodyEncoding = "utf8";
  return r;
}

// next is the offset of the following page, or null when this page reaches the end of the list.
std::string encodePage(std::string_view items, size_t total, int64_t offset, std::optional<size_t> next) {
  std::string out;
  out.reserve(items.size() + 80);
  out += "{\"itens\":[";
  out += items;
  out += "],\"total\":";
  out += std::to_string(total);
  out += ",\"offset\":";
  out += std::to_string(offset);
  out += ",\"proximo\":";
  out += next ? std::to_string(*next) : std::string("null");
  out += '}';
  return out;
}

Result<BulkItems> decodeArray(std::string_view body, std::string_view path) {
  ListDecoder dec(path, body.size());
  // finish runs only if the decoder accepted the whole body; complete() then decides between the
  // items and the error.
  if (dec.feed(body)) dec.finish();
  if (!dec.complete()) return dec.error();
  return dec.take();
}

Result<contract::HTTPResult> Bulk::Do(const Context& ctx, const contract::HTTPCall* call) {
  const SteadyTime start = now_();
  auto r = do_(ctx, call);
  if (r) return r;
  // Failures that classify does not recognize become an internal error carrying the original text.
  durev::Error err = classify(ctx, r.error());
  if (!err) err = newError(kInternal, r.error().text(), false);
  log_.Info("carga longa: pedido recusado ou falhou",
            {{"code", findIn<Error>(err)->Code}, {"ms", millis(now_() - start)}});
  return err;
}

Result<contract::HTTPResult> Bulk::do_(const Context& ctx, const contract::HTTPCall* call) {
  if (!call || !call->bulk) return newError(kBadRequest, "pedido de carga sem bulk", false);
  const contract::BulkPage& page = *call->bulk;
  if (page.offset < 0 || page.limit < 1 || page.limit > kBulkMaxLimit) {
    return newError(kBadRequest, "bulk: offset precisa ser >= 0 e limit entre 1 e " + std::to_string(kBulkMaxLimit),
                    false);
  }
  auto checked = http_->check(ctx, call);
  if (!checked) return checked.error();
  // The key uses the method and URL returned by check, not the raw call fields.
  const std::string key = bulkKey(checked->method, checked->url, *call);
  auto e = acquire(ctx, key, *checked, *call);
  if (!e) return e.error();
  auto ready = wait(ctx, *e);
  if (!ready) return ready.error();
  // If not ready, a 202 reports the time elapsed since the load started, not since this request.
  if (*ready) return serve(*e, page.offset, page.limit);
  return loadingResult(std::chrono::duration_cast<std::chrono::milliseconds>(now_() - (*e)->started));
}

Result<Bulk::EntryPtr> Bulk::acquire(const Context& ctx, const std::string& key, const Checked& checked,
                                     const contract::HTTPCall& call) {
  std::lock_guard lk(mu_);
  // The cancellation check and the lookup happen under one lock, so a cancelled request never
  // creates an entry.
  if (ctx.done()) return Wrap("pedido de carga cancelado: %w", ctx.err());
  const SteadyTime now = now_();
  // Sweeping first ensures an expired entry is never handed out again.
  sweepLocked(now);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->lastUsed = now;
    return it->second;
  }
  auto busy = [&] {
    return newError(
        kBusy,
        "o agente já tem " + std::to_string(lim_.maxEntries) + " cargas longas em andamento; tente de novo depois",
        true);
  };
  if (static_cast<int>(entries_.size()) >= lim_.maxEntries) return busy();

  auto e = std::make_shared<bulkEntry>();
  // seq_ advances only after the task has started, so a failed start uses up no id.
  e->id = seq_ + 1;
  e->key = key;
  e->started = now;
  e->lastUsed = now;
  // From the run-wide context, not the request's: the load outlives the call.
  std::tie(e->loadCtx, e->cancel) = WithTimeout(loads_.context(), lim_.timeout);
  // The lambda holds copies of checked and call, plus a shared owner of e, because the load
  // outlives this request.
  if (auto err = loads_.start([this, e, checked, call](const Context&) { fetch(e->loadCtx, e, checked, call); })) {
    // Releases the timeout context of an entry that will never run.
    e->cancel();
    return busy();
  }
  seq_ = e->id;
  entries_[key] = e;
  return e;
}

Result<bool> Bulk::wait(const Context& ctx, const EntryPtr& e) {
  {
    std::lock_guard lk(e->doneMu);
    if (e->done) return true;
  }
  std::optional<SteadyTime> until;
  // The wait ends waitMargin before the request's deadline. For example, with 10 s left and a 2 s
  // margin, it waits at most 8 s and then returns false, which leads to a 202. Without a deadline,
  // it waits until the load is done or the request is cancelled.
  if (auto left = ctx.remaining()) {
    const auto budget = *left - lim_.waitMargin;
    if (budget <= Context::Clock::duration::zero()) return false;
    until = Context::Clock::now() + budget;
  }
  // Declared before the lock: its end may wait for the callback, which takes the lock.
  Subscription sub = ctx.onDone([e] {
    std::lock_guard lk(e->doneMu);
    e->doneCv.notify_all();
  });
  std::unique_lock lk(e->doneMu);
  for (;;) {
    if (e->done) return true;
    if (ctx.done()) return Wrap("espera da carga: %w", ctx.err());
    if (until) {
      if (Context::Clock::now() >= *until) return false;
      // The loop rechecks done and cancellation after every wake, including spurious ones.
      e->doneCv.wait_until(lk, *until);
    } else {
      e->doneCv.wait(lk);
    }
  }
}

void Bulk::fetch(const Context& loadCtx, const EntryPtr& e, const Checked& checked, const contract::HTTPCall& call) {
  log_.Info("carga longa iniciada", {{"carga", e->id}, {"method", checked.method}, {"target", safeTarget(call.url)}});
  const SteadyTime start = now_();
  int64_t bytes = 0;
  durev::Error err = load(loadCtx, e, checked, call, bytes);
  const int64_t ms = millis(now_() - start);
  if (err) {
    // On failure, items and passthrough are cleared so that serve sees only err.
    e->err = loadError(loadCtx, err);
    e->items.reset();
    e->passthrough.reset();
    log_.Warn("carga longa falhou",
              {{"carga", e->id}, {"code", findIn<Error>(e->err)->Code}, {"ms", ms}, {"bytes", bytes}});
  } else {
    const int64_t n = e->items ? static_cast<int64_t>(e->items->size()) : 0;
    log_.Info("carga longa pronta",
              {{"carga", e->id}, {"status", e->status}, {"ms", ms}, {"bytes", bytes}, {"itens", n}});
  }
  // The timeout context is released before the entry is marked done.
  e->cancel();
  // All results are written before done is set under doneMu, and waiters read them only after
  // seeing done.
  std::lock_guard lk(e->doneMu);
  e->done = true;
  e->doneCv.notify_all();
}

durev::Error Bulk::load(const Context& loadCtx, const EntryPtr& e, const Checked& checked,
                        const contract::HTTPCall& call, int64_t& bytes) {
  auto sent = http_->send(loadCtx, checked.method, checked.url, call, checked.decision);
  if (!sent) return sent.error();
  // The response owns the connection: it goes when this returns, whatever the way out.
  std::unique_ptr<Response> resp = std::move(*sent);
  e->status = resp->status();

  // A non-2xx response is not decoded: its body, up to errBodyMax bytes, is passed through as the
  // result.
  if (e->status < 200 || e->status > 299) {
    bool over = false;
    auto body = resp->read(loadCtx, static_cast<size_t>(lim_.errBodyMax), &over);
    if (!body) return Wrap("resposta de erro: %w", body.error());
    bytes = static_cast<int64_t>(body->size());
    e->passthrough = newResult(e->status, resp->headers(), std::move(*body));
    return {};
  }

  const std::string path = call.bulk ? call.bulk->path : std::string();
  CapReader reader{static_cast<size_t>(lim_.maxBytes)};
  ListDecoder dec(path, reader.max);
  // Streaming stops as soon as take returns false.
  durev::Error readErr = resp->stream(loadCtx, [&](std::string_view piece) { return reader.take(piece, dec); });
  bytes = static_cast<int64_t>(reader.n);
  // If the decoder neither finished nor failed, exceeding the cap takes precedence over a read
  // error. Otherwise, finish decides whether the text received so far is complete.
  if (!dec.complete() && !dec.error()) {
    if (reader.over) return ErrBulkTooLarge;
    if (readErr) return readErr;
    dec.finish();
  }
  if (dec.complete()) {
    e->items = dec.take();
    return {};
  }
  const durev::Error& err = dec.error();
  // A decoder EOF means the body ended inside the JSON, and it is reported as incomplete.
  if (Is(err, ErrJSONUnexpectedEOF) || Is(err, ErrJSONEOF)) return WrapAs(ErrBulkIncomplete.text(), ErrBulkIncomplete);
  return err;
}

durev::Error Bulk::loadError(const Context& loadCtx, const durev::Error& err) const {
  // An error that is already a contract Error is returned unchanged.
  if (findIn<Error>(err)) {
    const durev::Error* link = findLinkOf<Error>(err);
    return *link;
  }
  if (Is(err, ErrBulkTooLarge)) {
    return newError(kTooLarge, "a resposta da carga passou de " + std::to_string(lim_.maxBytes) + " bytes", false);
  }
  // A timeout is judged from the load context's state, not from the error returned.
  if (Is(loadCtx.err(), ErrDeadlineExceeded)) {
    return newError(kTimeout, "a carga longa passou de " + FormatDuration(lim_.timeout), true);
  }
  if (findIn<JSONSyntaxError>(err) || Is(err, ErrBulkIncomplete)) {
    return newError(kBadRequest, "a resposta da carga não é JSON válido", false);
  }
  if (auto c = classify(loadCtx, err)) return c;
  return newError(kConnectFailed, "resposta da carga interrompida", true);
}

Result<contract::HTTPResult> Bulk::serve(const EntryPtr& e, int64_t offset, int64_t limit) {
  // An error or an error response is served to one request and then dropped, so the next request
  // starts a new load.
  if (e->err) {
    drop(e, "erro");
    return e->err;
  }
  if (e->passthrough) {
    drop(e, "resposta de erro do sistema");
    return *e->passthrough;
  }
  const BulkItems& items = *e->items;
  const size_t total = items.size();
  // Example: with 250 items, offset 200 and limit 100, start is 200, count 50, end 250 and there
  // is no next. With offset 300, start clamps to 250 and the page is empty. The page echoes the
  // requested offset, not the clamped start.
  const size_t start = std::min(static_cast<size_t>(offset), total);
  const size_t count = std::min(static_cast<size_t>(limit), total - start);
  const size_t end = start + count;
  std::optional<size_t> next;
  if (end < total) next = end;

  contract::HTTPResult res = newResult(200, {}, encodePage(items.slice(start, end), total, offset, next));
  res.headers["content-type"] = "application/json";

  // The size is checked after the page is built. A page that is too large keeps the entry alive so
  // a smaller limit can be requested.
  const size_t length = jsonStringLength(res.body);
  if (length > static_cast<size_t>(lim_.maxPage)) {
    touch(e);
    return newError(kTooLarge,
                    "a página tem " + std::to_string(length) + " bytes e passa do limite de " +
                        std::to_string(lim_.maxPage) + "; peça um limit menor",
                    false);
  }
  // Serving the final page marks the entry served, which starts the shorter afterLast countdown in
  // sweeps.
  if (next) {
    touch(e);
  } else {
    std::lock_guard lk(mu_);
    e->served = true;
    e->lastUsed = now_();
  }
  log_.Debug("carga longa: página", {{"carga", e->id},
                                     {"offset", offset},
                                     {"itens", static_cast<int64_t>(count)},
                                     {"total", static_cast<int64_t>(total)}});
  return res;
}

void Bulk::touch(const EntryPtr& e) {
  std::lock_guard lk(mu_);
  e->lastUsed = now_();
}

void Bulk::drop(const EntryPtr& e, const std::string& reason) {
  std::lock_guard lk(mu_);
  dropLocked(e, reason);
}

void Bulk::dropLocked(const EntryPtr& e, const std::string& reason) {
  auto it = entries_.find(e->key);
  // Only the entry still stored under this key is erased; a newer entry with the same key is left
  // alone.
  if (it == entries_.end() || it->second != e) return;
  entries_.erase(it);
  // Cancelling the entry's context stops a load that is still running.
  e->cancel();
  log_.Info("carga longa descartada", {{"carga", e->id}, {"motivo", reason}});
}

void Bulk::sweep() {
  std::lock_guard lk(mu_);
  sweepLocked(now_());
}

void Bulk::sweepLocked(SteadyTime now) {
  // The entries are copied first because dropLocked erases from entries_ during the loop.
  std::vector<EntryPtr> all;
  all.reserve(entries_.size());
  for (const auto& [k, e] : entries_) all.push_back(e);
  for (const auto& e : all) {
    const auto unused = now - e->lastUsed;
    // Served entries expire afterLast after their last use; all others expire after idle.
    if (e->served && unused >= lim_.afterLast) {
      dropLocked(e, "fim");
    } else if (unused >= lim_.idle) {
      dropLocked(e, "expirou sem uso");
    }
  }
}

void Bulk::janitor(const Context& ctx) {
  for (;;) {
    // waitUntil returns true when the context ends, and the janitor then drops everything and
    // exits.
    if (ctx.waitUntil(Context::Clock::now() + lim_.sweepEvery)) {
      DropAll("agente parando");
      return;
    }
    sweep();
  }
}

void Bulk::DropAll(const std::string& reason) {
  std::vector<EntryPtr> dropped;
  {
    std::lock_guard lk(mu_);
    // Entries are collected and dropped under mu_, but waited on outside it so that other callers
    // are not blocked.
    for (const auto& [k, e] : entries_) dropped.push_back(e);
    for (const auto& e : dropped) dropLocked(e, reason);
  }
  // A dropped load stops promptly; wait for it so nothing runs on after.
  for (const auto& e : dropped) {
    std::unique_lock lk(e->doneMu);
    // Every entry in the map had its load task started, so done is eventually set.
    e->doneCv.wait(lk, [&] { return e->done; });
  }
}

}  // namespace durev::executor
