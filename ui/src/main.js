import "./style.css";
import { startLauncher } from "./controller.js";

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => startLauncher(), { once: true });
} else {
  startLauncher();
}
