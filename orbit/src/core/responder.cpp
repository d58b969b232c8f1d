/*
 * Responder shares one State between its copies, so the first resolve or reject across all of them
 * calls the callback and later ones do nothing; WebRequest::header looks a header up by name,
 * ignoring ASCII case.
 */
#include <atomic>

#include "orbit/backend.h"
#include "orbit/ipc.h"

namespace orbit {

struct Responder::State {
  Fn fn;
  std::atomic<bool> settled{false};
};

Responder::Responder(Fn fn) : m_state(std::make_shared<State>()) { m_state->fn = std::move(fn); }

void Responder::resolve(json value) const { resolve_ordered(ordered_json(value)); }  // NOLINT(performance-unnecessary-value-param): callers move their value in

void Responder::resolve_ordered(ordered_json value) const {
  // exchange returns the old flag, so only the caller that flips it from false to true goes on; a
  // Responder without state ignores the call.
  if (!m_state || m_state->settled.exchange(true)) return;
  if (m_state->fn) m_state->fn(true, std::move(value));
}

void Responder::reject(std::string error) const {
  if (!m_state || m_state->settled.exchange(true)) return;
  if (m_state->fn) m_state->fn(false, ordered_json(std::move(error)));
}

bool Responder::settled() const { return m_state && m_state->settled.load(); }

const std::string* WebRequest::header(std::string_view name) const {
  auto lower_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& h : headers)
    if (lower_equal(h.name, name)) return &h.value;
  return nullptr;
}

}  // namespace orbit
