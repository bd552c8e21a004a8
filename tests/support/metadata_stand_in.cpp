/*
 * Plays back canned HTTP answers: the test fills a table keyed by path, and the connection handler
 * looks each request up in it, falling back to 404 with an empty JSON object. The test and the
 * handler share that table and the log of targets, so both are touched only under m_mutex. Answers
 * can therefore be added or replaced while the server runs.
 */
#include "support/metadata_stand_in.hpp"

namespace talvoria::testing {

MetadataStandIn::MetadataStandIn(std::shared_ptr<ssl_ctx_st> tls, ListenOn listen_on)
    : m_server(
          [this](ServerConnection& connection) {
              while (auto request = connection.read_request()) {
                  std::string path = request->target.substr(0, request->target.find('?'));
                  Answer answer{404, "{}", {}};
                  {
                      std::lock_guard lock(m_mutex);
                      // Logged with its query, though the lookup uses the path alone: "/a?x=1" is
                      // recorded whole and answered as "/a".
                      m_requested.push_back(request->target);
                      if (auto found = m_answers.find(path); found != m_answers.end())
                          answer = found->second;
                  }
                  answer.headers.emplace_back("Content-Type", "application/json");
                  connection.write(http_reply(answer.status, answer.body, answer.headers));
                  // One answer per connection: the handler ends here instead of reading again.
                  return;
              }
          },
          std::move(tls), std::move(listen_on)) {}

void MetadataStandIn::serve(std::string path, int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(m_mutex);
    m_answers.insert_or_assign(std::move(path),
                               Answer{status, std::move(body), std::move(headers)});
}

void MetadataStandIn::serve(std::string path, const nlohmann::json& document) {
    serve(std::move(path), 200, document.dump());
}

std::vector<std::string> MetadataStandIn::requested() {
    std::lock_guard lock(m_mutex);
    return m_requested;
}

}  // namespace talvoria::testing
