#include "local/probe_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "local/models.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::probe {

platform::Task<talvoria::probe::RawProbe> hardware_probe(talvoria::models::ModelDirs& dirs) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto creating = runtime.blocking([folder = dirs.own()] {
        // A folder that cannot be created is still probed: the volume that holds its nearest
        // existing parent usually still matches its path.
        (void)platform::create_folders(folder);
    });
    co_await std::move(creating);
    auto probing = talvoria::probe::probe(runtime, dirs.own());
    co_return co_await std::move(probing);
}

void register_commands(CommandTable& table) {
    table.add("hardware_probe", hardware_probe, state<talvoria::models::ModelDirs>());
}

}  // namespace talvoria::commands::probe
