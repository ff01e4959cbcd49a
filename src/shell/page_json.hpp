// Every JSON shape the page receives from the back end, built in one place beside the table of
// page operations: the answers of the commands and of the updater's check, the install-progress
// payload and the self-update's channel messages. Members stay in the order the page expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "services/client_status.hpp"
#include "services/update_check.hpp"
#include "sync/procedures.hpp"
#include "update/updater.hpp"

JsonRecord to_json(const InstallProgress& progress);
JsonRecord to_json(const RepairReport& report);
JsonRecord to_json(const ClientStatus& status);
JsonRecord to_json(const UpdateDetails& details);
JsonRecord to_json(const FirstCheck& check);
JsonRecord to_json(const ManifestDebugReport& report);

// The answer of the updater's `check` to the page.
JsonRecord update_description(std::uint64_t rid, const UpdateOffer& offer,
                              std::string_view current_version);

// The page's form of each download event of the launcher's own update:
// {"event":"Started","data":{"contentLength":N}} (no `contentLength` when the server announces no
// size), {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
JsonRecord started_event(std::optional<std::uint64_t> content_length);
JsonRecord progress_event(std::uint64_t chunk_length);
JsonRecord finished_event();
