// The secrets a provider's settings hold besides its key, and how they are
// shown: the password of a proxy URL ("http://user:pass@proxy:8080") and a
// key carried inside an endpoint URL ("https://host/v1?api-key=...").
//
// Wherever a provider's key is shown only as kMaskedKey (listings, pools'
// units, the pools' status, export), these parts are shown the same way,
// and the document seals a URL holding one as it seals the key. A client
// that sends a masked URL back (an edit form, an imported export) keeps the
// stored one: RestoreMasked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/actor/aimanager/store/document.h"
#include "pkg/vault/vault.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/util/url_secrets.h"

namespace quillnest::aimanager {

// API keys are sealed by the shared vault.
using vault::KeyVault;
using vault::kSealedPrefix;

// Whether a URL holds a secret part, and the URL with each such part
// masked (pkg/util/url_secrets.h).
using util::HasURLSecrets;
using util::MaskURLSecrets;

// What to store for `incoming`, a value a client sent back: `stored` when
// `incoming` is what the client was shown of it (its masked form), else
// `incoming` itself.
std::string RestoreMasked(std::string_view incoming, std::string_view stored);

// A provider as anyone outside the manager sees it: key, proxy and endpoint
// masked (the key's presence kept in HasAuthToken).
void MaskProviderSecrets(domain::Provider& p);
// A pool's unit as anyone outside the manager sees it.
void MaskUnitSecrets(domain::ManualCallableUnit& u);

// The document as it goes to the store: every key sealed, and every proxy
// or endpoint URL that holds a secret (providers' and pools' units') sealed
// whole.
zarvo::base::Status SealDocumentSecrets(const KeyVault& vault, PersistState& doc);
// The document as the manager holds it: whatever was sealed opened. A text
// that does not open (sealed under a lost secret) is cleared and reported
// to `lost` with the provider's name and what it was ("key", "proxy",
// "endpoint"); the administrator enters it again.
void OpenDocumentSecrets(
    const KeyVault& vault, PersistState& doc,
    const std::function<void(const std::string& provider, std::string_view what, const zarvo::base::Error& err)>& lost);

}  // namespace quillnest::aimanager
