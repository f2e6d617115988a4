#include "store/staging_setup.h"

#include <atomic>

#include "os/platform.h"
#include "pool/shared_pool.h"
#include "store/object_store.h"

namespace orvane {
namespace {

// Below this a helper thread costs more than it hides.
constexpr std::uint64_t kThreadedMinBytes = 4 << 20;

// Suffixes of the temporary files' names; they only ever grow while the
// process lives.
std::atomic<std::uint64_t> layer_spill_counter{0};
std::atomic<std::uint64_t> chunk_spill_counter{0};

}  // namespace

StagingSettings prepare_staging(const std::filesystem::path& objects_dir, const std::string& path_text, SpillKind kind,
                                const CallProgress& progress) {
  os::create_directories(objects_dir);
  StagingSettings settings;
  settings.objects_dir = objects_dir;
  settings.path_text = path_text;
  settings.spill_files.objects_dir = objects_dir;
  if (kind == SpillKind::kLayers) {
    settings.spill_files.prefix = kStageTempPrefix;
    settings.spill_files.counter = &layer_spill_counter;
  } else {
    settings.spill_files.prefix = kChunkTempPrefix;
    settings.spill_files.counter = &chunk_spill_counter;
  }
  settings.progress = progress;
  return settings;
}

bool staging_is_threaded(std::uint64_t size) { return size >= kThreadedMinBytes && resolve_pool_size(0) > 1; }

}  // namespace orvane
