#pragma once
// Whether the host bundle is configured for updates: its information
// dictionary holds both the update feed's URL and the public key that verifies
// update signatures. Any value counts, whatever its type or content.
namespace korvel::updater {

enum class InfoKey { feedURL, publicKey };

// `hasValue(key)` asks the information dictionary. The public key is asked for
// only once the feed URL is known to be there.
template <class HasValue>
bool isConfigured(HasValue&& hasValue) {
  if (!hasValue(InfoKey::feedURL)) return false;
  return hasValue(InfoKey::publicKey);
}

}  // namespace korvel::updater
