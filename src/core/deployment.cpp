/*
 * Fills a Deployment from compiled-in settings. The mirror list arrives as one text and goes
 * through the splitter below; the limits keep the defaults of their type.
 */
#include "core/deployment.hpp"

#include "build_settings.hpp"

Deployment deployment_from_build() {
  Deployment d;
  d.server_url = build_settings::server_url;
  while (!d.server_url.empty() && d.server_url.back() == '/') d.server_url.pop_back();
  d.updater_pubkey = build_settings::updater_pubkey;
  d.manifest_pubkey = build_settings::manifest_pubkey;
  d.mirror_urls = mirror_urls_from_setting(build_settings::mirror_urls);
  d.vote_url = build_settings::vote_url;
  d.discord_url = build_settings::discord_url;
  d.donate_url = build_settings::donate_url;
  d.extra_ca_file = build_settings::extra_ca_file;
  return d;
}

std::vector<std::string> mirror_urls_from_setting(std::string_view setting) {
  std::vector<std::string> mirrors;
  while (!setting.empty()) {
    const std::size_t end = setting.find(';');
    std::string_view piece = setting.substr(0, end);
    // The last piece has no ';' after it, so the rest becomes empty and ends the loop: "a/;;b//"
    // gives "a" and "b".
    setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) mirrors.emplace_back(piece);
  }
  return mirrors;
}
