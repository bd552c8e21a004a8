// What git writes for the git panel: file names and commit texts come from whoever made the
// repository. Its short status read into the branch and the changed paths, its failure texts turned
// into sentences, the user part taken out of the addresses in them, and the answer as the page
// receives it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "projects/project_git.hpp"

TALVORIA_FUZZ_TARGET(git_output) {
    using namespace talvoria;
    // Both of git's streams are read as UTF-8 with bad bytes replaced.
    std::string text =
        platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    project_git::GitResult result;
    result.repo = true;
    project_git::read_status(text, result);
    result.text = project_git::without_credentials(project_git::explain(text));
    (void)project_git::refused_access(text);
    result.remote_url = project_git::without_credentials(text);
    if (auto owner = project_git::github_owner(*result.remote_url))
        result.note = *owner;
    platform::Json answer;
    project_git::to_json(answer, result);
    (void)answer.dump();
    return 0;
}
