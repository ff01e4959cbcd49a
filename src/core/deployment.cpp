#include "core/deployment.hpp"

#include "build_settings.hpp"

Deployment deployment_from_build() {
  Deployment d;
  d.server_url = build_settings::server_url;
  while (!d.server_url.empty() && d.server_url.back() == '/') d.server_url.pop_back();
  d.updater_pubkey = build_settings::updater_pubkey;
  d.manifest_pubkey = build_settings::manifest_pubkey;
  d.vote_url = build_settings::vote_url;
  d.discord_url = build_settings::discord_url;
  d.donate_url = build_settings::donate_url;
  d.extra_ca_file = build_settings::extra_ca_file;
  return d;
}
