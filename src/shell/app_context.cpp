/*
 * Checks the embedded parts, then gathers product data, window settings, page policy and updater
 * settings into one AppContext. Nothing is assembled until both checks pass. The asset table and
 * the icon pixels are referenced, not copied, so both must outlive the context.
 */
#include "shell/app_context.hpp"

#include "build_settings.hpp"

ProductInfo product_info() {
  return {
      .name = "Vortelund Launcher",
      .version = build_settings::version,
      .identifier = "com.vortelund.launcher",
      .authors = "Vortelund",
      .description = "Launcher portable pour serveur privé WoW 3.3.5 - Vortelund",
  };
}

Outcome<AppContext> build_app_context(const AssetTable& assets,
                                      std::span<const unsigned char> icon_rgba,
                                      const Deployment& deployment,
                                      std::shared_ptr<TaskRunner> pool,
                                      std::shared_ptr<net::RateBudget> download_budget) {
  if (icon_rgba.size() != window_icon_bytes) {
    return failure("icône de fenêtre de " + std::to_string(icon_rgba.size()) +
                   " octets au lieu de " + std::to_string(window_icon_bytes));
  }
  // resolve falls back to this page for a path without a match, so a table lacking it could not
  // answer such paths.
  if (!assets.resolve(entry_page_path)) return failure("page intégrée sans /index.html");

  AppContext context;
  context.product = product_info();
  context.window.title = context.product.name;
  context.assets = &assets;
  context.icon.rgba = icon_rgba;
  context.content_security_policy = page_content_security_policy;
  auto components = std::make_shared<BuiltinContext>();
  components->deployment = deployment;
  components->current_version = context.product.version;
  // A null pool must not overwrite the runner that BuiltinContext sets up by itself.
  if (pool) components->runner = std::move(pool);
  components->download_budget = std::move(download_budget);
  context.components = std::move(components);
  return context;
}
