/*
 * Holds JSON messages under numbered ids until a page collects them with the "fetch" command. The
 * mutex guards the counter and the map, because `queue` and `fetch` may run on different threads.
 */
#include "orbit/args.h"
#include "orbit/gate.h"

namespace orbit {

uint64_t ChannelPlugin::queue(json message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The counter moves on with each message, so two queued messages never share an id.
  uint64_t id = m_next++;
  m_messages.emplace(id, std::move(message));
  return id;
}

bool ChannelPlugin::on_command(App&, const Invocation& call) {
  if (call.command() != "fetch") return false;
  CommandArgs args(call);
  auto id = args.get<uint64_t>("id");
  if (!id) {
    call.reject(id.error().text());
    return true;
  }
  // The message is taken out under the lock, but the call is resolved only after the lock is
  // released.
  json message;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_messages.find(*id);
    if (it == m_messages.end()) {
      call.reject(orbit::format("channel message {} not found", *id));
      return true;
    }
    // Each message is collected once; a second fetch of the same id finds nothing.
    message = std::move(it->second);
    m_messages.erase(it);
  }
  call.resolve(std::move(message));
  return true;
}

std::unique_ptr<Plugin> make_channel_plugin() { return std::make_unique<ChannelPlugin>(); }

}  // namespace orbit
