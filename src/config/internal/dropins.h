// Drop-in directories: one TOML file per entry, named by its stem, in `bundles`, `loadouts`,
// `crews`, `dgx` (here) and `backends` (staging.h). Each file is read as it stands (no
// migration), only when it is a regular file, without blocking and up to kMaxDropinFileBytes; a
// file that cannot be read is skipped silently, one that does not read as its entry is skipped
// with a warn-level diagnostic. Nothing here fails. Runs on the calling thread.
//
// Drop-ins a working directory supplies are read with a `WorkingScope`: a file whose real path
// leads out of the scope's directory is passed over with a notice before it is read, so no
// diagnostic ever quotes a file that was not accepted as configuration.
#ifndef ZIRM_CONFIG_INTERNAL_DROPINS_H_
#define ZIRM_CONFIG_INTERNAL_DROPINS_H_

#include <string>
#include <vector>

#include "common/os.h"
#include "config/document.h"
#include "config/migrate.h"

namespace zirm::config {

// The entries of `dir` whose name ends in ".toml" after at least one character, joined with
// `dir`, sorted by name. Nothing when the directory cannot be listed.
std::vector<std::string> toml_dropin_entries(Os& os, const std::string& dir);
// The stem of a drop-in path: its file name without the last ".toml".
std::string dropin_stem(const std::string& path);

// The directory a working directory's drop-ins must stay within, and where the notices of those
// passed over go; both must outlive the call.
struct WorkingScope {
  const std::string& within;
  Notices& notices;
};

void load_bundle_dropins(Os& os, Config& config, const std::string& dir,
                         const WorkingScope* scope = nullptr);
void load_loadout_dropins(Os& os, Config& config, const std::string& dir);
void load_crew_dropins(Os& os, Config& config, const std::string& dir);
void load_dgx_node_dropins(Os& os, Config& config, const std::string& dir);

}  // namespace zirm::config

#endif  // ZIRM_CONFIG_INTERNAL_DROPINS_H_
