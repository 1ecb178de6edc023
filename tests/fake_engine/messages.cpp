// The stand-in's WebSocket side: who is connected under which client id, the greeting
// and feature-flag answer, and the messages and preview frames of a run.
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

namespace detail {

// Keeps track of WebSocket peers and sends them JSON events and binary previews. ws_open registers
// a peer under a client id, ws_text handles its first message, and ws_closed removes it again. The
// peer tables are guarded by ws_mu; senders copy shared pointers under that lock and send after
// releasing it. Queue state is guarded by mu, which is taken before ws_mu where both are needed,
// so code holding ws_mu must not ask for mu.
std::string to_json(const Json& v) {
  DumpOptions o;
  o.ensure_ascii = true;
  return dumps(v, o);
}

Json event(const std::string& type, Json data) {
  Json m = Json::object();
  m["type"] = type;
  m["data"] = std::move(data);
  return m;
}

}  // namespace detail

using namespace detail;

void FakeEngine::Impl::send_to(const std::string& client, const std::string& text) {
  // The shared pointer keeps the peer alive for the send even if ws_closed removes it from the
  // tables in between.
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard lk(ws_mu);
    auto it = by_client.find(client);
    // A message for a client that is not connected is lost; nothing is stored for a later
    // reconnect.
    if (it == by_client.end()) return;
    p = it->second;
  }
  p->send_text(text);
}

void FakeEngine::Impl::broadcast(const std::string& text) {
  std::vector<std::shared_ptr<WsPeer>> all;
  {
    std::lock_guard lk(ws_mu);
    for (auto& [_, p] : peers) all.push_back(p);
  }
  for (auto& p : all) p->send_text(text);
}

void FakeEngine::Impl::send_binary(const std::string& client, bool to_all, const std::string& data) {
  std::vector<std::shared_ptr<WsPeer>> targets;
  {
    std::lock_guard lk(ws_mu);
    // A named client takes precedence over to_all: if it is not connected, the data goes to nobody
    // rather than to everybody.
    if (!client.empty()) {
      auto it = by_client.find(client);
      if (it != by_client.end()) targets.push_back(it->second);
    } else if (to_all) {
      for (auto& [_, p] : peers) targets.push_back(p);
    }
  }
  for (auto& p : targets) p->send_binary(data);
}

// A sampler preview: with metadata (type 4) for a submitter that asked for it, else
// type 1 (PNG); without a submitter, type 1 to everybody.
void FakeEngine::Impl::send_preview(const RunCtx& ctx, const std::string& nid) {
  // Writes a number as four bytes, highest first: 4 becomes 00 00 00 04.
  auto be32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return b;
  };
  std::shared_ptr<WsPeer> target;
  bool with_meta = false;
  {
    std::lock_guard lk(ws_mu);
    if (!ctx.client.empty()) {
      auto it = by_client.find(ctx.client);
      // A submitter that has left gets no preview, and it must not fall through to the broadcast
      // below, which is for runs without a client id.
      if (it == by_client.end()) return;
      target = it->second;
      with_meta = meta_previews.count(target.get()) > 0;
    }
  }
  if (!target) {
    send_binary("", true, be32(1) + be32(2) + preview);
    return;
  }
  if (!with_meta) {
    target->send_binary(be32(1) + be32(2) + preview);
    return;
  }
  Json m = Json::object();
  m["node_id"] = nid;
  m["prompt_id"] = ctx.prompt_id;
  m["display_node_id"] = nid;
  m["parent_node_id"] = Json();
  m["real_node_id"] = nid;
  m["image_type"] = "image/png";
  std::string meta = to_json(m);
  // The length before the JSON tells the receiver where the metadata ends and the image bytes
  // begin.
  target->send_binary(be32(4) + be32(static_cast<uint32_t>(meta.size())) + meta + preview);
}

// A per-run message: to the submitter; without one, to everybody when `to_all`.
void FakeEngine::Impl::run_event(const RunCtx& ctx, const std::string& type, Json data, bool to_all) {
  if (ctx.silent) return;
  std::string text = to_json(event(type, std::move(data)));
  if (!ctx.client.empty()) send_to(ctx.client, text);
  else if (to_all) broadcast(text);
}

// The caller holds mu, as for the other methods ending in _locked. Three waiting prompts and one
// running give 4.
int FakeEngine::Impl::queue_remaining_locked() const {
  return static_cast<int>(pending.size()) + (running ? 1 : 0);
}

Json FakeEngine::Impl::status_data_locked() const {
  Json d = Json::object();
  d["status"] = Json::object();
  d["status"]["exec_info"] = Json::object();
  d["status"]["exec_info"]["queue_remaining"] = queue_remaining_locked();
  return d;
}

// Sending while mu is held keeps status messages in the order of the queue changes they report.
void FakeEngine::Impl::broadcast_status_locked() { broadcast(to_json(event("status", status_data_locked()))); }

// Decides on an upgrade and, if it is accepted, registers the peer and greets it. The checks run
// in order: origin, path, held upgrades, refusal switch. Refused attempts are recorded in reqs
// too, with the status they got.
bool FakeEngine::Impl::ws_open(const std::shared_ptr<WsPeer>& peer, const HttpIn& upgrade, HttpOut& refusal) {
  const std::string& target = upgrade.target;
  std::unique_lock lk(mu);
  Request r;
  r.method = "GET";
  r.target = target;
  auto q = target.find('?');
  r.path = url_decode(target.substr(0, q), false);
  // Cutting four characters turns "/api/ws" into "/ws" and keeps the second slash.
  if (r.path.rfind("/api/", 0) == 0) r.path = r.path.substr(4);
  if (cross_origin(upgrade)) {
    r.status = 403;
    reqs.push_back(r);
    refusal = empty_reply(403);
    return false;
  }
  if (r.path != "/ws") {
    r.status = 404;
    reqs.push_back(r);
    refusal.status = 404;
    refusal.content_type = "text/plain; charset=utf-8";
    refusal.body = "404: Not Found";
    return false;
  }
  if (held_upgrades != 0) {
    // A positive count holds that many upgrades and then runs out; a negative one is not counted
    // down and holds until it is changed.
    if (held_upgrades > 0) --held_upgrades;
    r.status = 0;
    reqs.push_back(r);
    refusal.status = 0;
    return false;
  }
  if (refuse_ws) {
    r.status = 403;
    reqs.push_back(r);
    refusal.status = 403;
    refusal.content_type = "text/plain; charset=utf-8";
    refusal.body = "403: Forbidden";
    return false;
  }
  r.status = 101;
  reqs.push_back(r);
  auto query = parse_query(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
  std::string sid = query.count("clientId") && !query["clientId"].empty() ? query["clientId"]
                                                                        : random_hex(16);
  {
    std::lock_guard wl(ws_mu);
    // A second connection with the same client id takes over the directed messages. The earlier
    // peer stays in peers and still gets broadcasts.
    by_client[sid] = peer;
    peer_client[peer.get()] = sid;
    peers[peer.get()] = peer;
  }
  // mu is still held, so no status broadcast with a newer queue count can overtake this greeting.
  Json d = status_data_locked();
  d["sid"] = sid;
  peer->send_text(to_json(event("status", d)));
  // A client that reconnects in the middle of its own run is told the current node at once, not
  // just when the next one starts.
  if (running && jstr(running->extra, "client_id") == sid && !running_node.empty()) {
    Json e = Json::object();
    e["node"] = running_node;
    peer->send_text(to_json(event("executing", e)));
  }
  lk.unlock();
  state_cv.notify_all();
  return true;
}

void FakeEngine::Impl::ws_text(WsPeer* peer, const std::string& text) {
  bool first = false;
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard wl(ws_mu);
    // Only a peer's first message is considered. It is marked before parsing, so a malformed first
    // message uses up the chance.
    first = greeted.insert(peer).second;
    auto it = peers.find(peer);
    if (it != peers.end()) p = it->second;
  }
  if (!first || !p) return;
  Json msg;
  try {
    msg = parse_json(text);
  } catch (...) {
    return;
  }
  if (msg.is_object() && jstr(msg, "type") == "feature_flags") {
    if (msg.contains("data") && msg["data"].is_object() && jbool(msg["data"], "supports_preview_metadata")) {
      std::lock_guard wl(ws_mu);
      // The peer may have closed since the first lock. Inserting it then would leave a stale
      // address that a later peer could be allocated at.
      if (peers.count(peer)) meta_previews.insert(peer);
    }
    Json d = Json::object();
    d["supports_preview_metadata"] = true;
    d["max_upload_size"] = 104857600.0;
    p->send_text(to_json(event("feature_flags", d)));
  }
}

void FakeEngine::Impl::ws_closed(WsPeer* peer) {
  {
    std::lock_guard wl(ws_mu);
    auto it = peer_client.find(peer);
    if (it != peer_client.end()) {
      auto bc = by_client.find(it->second);
      // If the client has already reconnected, by_client points to the newer peer, and closing the
      // old one must not remove that entry.
      if (bc != by_client.end() && bc->second.get() == peer) by_client.erase(bc);
      peer_client.erase(it);
    }
    peers.erase(peer);
    greeted.erase(peer);
    meta_previews.erase(peer);
  }
  state_cv.notify_all();
}

void FakeEngine::Impl::drop_client(const std::string& client) {
  std::shared_ptr<WsPeer> p;
  {
    std::lock_guard wl(ws_mu);
    auto it = by_client.find(client);
    if (it != by_client.end()) p = it->second;
  }
  // drop() is called without ws_mu because ws_closed takes that lock itself.
  if (p) p->drop();
}

void FakeEngine::Impl::drop_all() {
  std::vector<std::shared_ptr<WsPeer>> all;
  {
    std::lock_guard wl(ws_mu);
    for (auto& [_, p] : peers) all.push_back(p);
  }
  for (auto& p : all) p->drop();
}

}  // namespace orvane::fake
