/*
 * Turns libcurl results, HTTP statuses and expired time limits into French sentences for the
 * player. Each public function picks a description by its code, adds the server, reason or
 * duration it was given, and ends with advice where a retry or a check can help. Codes without a
 * French description fall back to the text supplied by the caller. The functions keep no state, so
 * they can be called in any order.
 */
#include "net/failure_texts.hpp"

#include <curl/curl.h>

#include <array>
#include <utility>

namespace net {

namespace {

// "host" or "host:port" of an absolute URL, as written in it.
std::string_view server_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, because an '@' inside them would otherwise be taken for
  // the end of the user part. With no delimiter, find_first_of gives npos and substr keeps
  // everything.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Dropping what precedes the last '@' also keeps a user name or password in the URL out of the
  // message.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Why the certificate was refused, from the TLS library's reason.
std::string_view certificate_reason(std::string_view detail) {
  // Matching is by case-sensitive substring and the first entry found wins, so the order matters
  // when a detail contains several of these phrases. For example, "unable to get local issuer
  // certificate" matches only "issuer".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> reasons{{
      {"expired", "certificat expiré"},
      {"not yet valid", "certificat pas encore valable"},
      {"subject name", "certificat établi pour un autre nom"},
      {"host name", "certificat établi pour un autre nom"},
      {"self-signed", "autorité de certification inconnue"},
      {"issuer", "autorité de certification inconnue"},
  }};
  for (const auto& [english, french] : reasons) {
    if (contains(detail, english)) return french;
  }
  // An empty view means the reason is not recognised; the caller then leaves out the parentheses.
  return {};
}

// What the player can do about a failure, appended to its description where there is
// something to do.
constexpr std::string_view check_connection = " : vérifiez votre connexion puis réessayez";
// Like the other advice texts, this begins with " : " so that it can be appended directly to a
// finished description.
constexpr std::string_view retry_later = " : réessayez dans quelques minutes";
constexpr std::string_view retry_soon = " : réessayez dans quelques instants";

// Whole seconds are written as such and anything else stays in milliseconds, so no precision is
// lost: 30000 gives "30 s", 1500 gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string transfer_failure_text(int curl_code, std::string_view library_text,
                                  std::string_view detail, std::string_view url) {
  const std::string server(server_of(url));
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "serveur " + server + " introuvable (nom inconnu)" + std::string(check_connection);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy introuvable (nom inconnu) pour joindre " + server +
             " : vérifiez le réglage du proxy puis réessayez";
    case CURLE_COULDNT_CONNECT:
      return "connexion au serveur " + server + " impossible" + std::string(check_connection);
    case CURLE_OPERATION_TIMEDOUT:
      return "délai dépassé pour le serveur " + server + std::string(check_connection);
    // Unlike the connection failures, a refused certificate gets no advice to retry; only a date
    // problem adds a hint.
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string text = "certificat du serveur " + server + " refusé";
      if (const auto reason = certificate_reason(detail); !reason.empty()) {
        text += " (";
        text += reason;
        text += ')';
      }
      // A certificate out of its dates is most often a computer clock that is wrong.
      if (contains(detail, "expired") || contains(detail, "not yet valid")) {
        text += " : vérifiez la date et l'heure de l'ordinateur";
      }
      return text;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "connexion au serveur " + server + " interrompue" + std::string(check_connection);
    case CURLE_GOT_NOTHING:
      return "le serveur " + server + " a fermé la connexion sans répondre" +
             std::string(retry_soon);
    case CURLE_PARTIAL_FILE:
      return "le serveur " + server + " a fermé la connexion avant la fin des données" +
             std::string(retry_soon);
    // Any other code leaves the switch and is described by libcurl's own text below.
    default:
      break;
  }
  std::string text(library_text);
  // The error buffer may be empty or repeat the general text; it is added only when it says
  // something more.
  if (!detail.empty() && detail != library_text) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string http_status_text(long status, std::string_view reason) {
  static constexpr std::array<std::pair<long, std::string_view>, 10> french{{
      {400, "requête refusée"},
      {401, "authentification demandée"},
      {403, "accès interdit"},
      {404, "fichier introuvable"},
      {408, "délai de requête dépassé"},
      {429, "trop de requêtes"},
      {500, "erreur interne du serveur"},
      {502, "passerelle en erreur"},
      {503, "service indisponible"},
      {504, "passerelle sans réponse"},
  }};
  for (const auto& [code, text] : french) {
    // A status in the table replaces the reason passed in, so 404 with "Not Found" reads "fichier
    // introuvable". Other statuses, such as 410, keep the caller's phrase.
    if (code == status) reason = text;
  }
  std::string text = "le serveur a répondu " + std::to_string(status);
  // With neither a table entry nor a phrase, the text is just "le serveur a répondu" and the
  // number.
  if (!reason.empty()) {
    text += " (";
    text += reason;
    text += ')';
  }
  // A busy or failing server usually recovers by itself.
  if (status == 408 || status == 429 || (status >= 500 && status <= 504)) text += retry_later;
  return text;
}

std::string time_limit_text(TimeLimit limit, std::chrono::milliseconds duration) {
  switch (limit) {
    case TimeLimit::head:
      return "délai dépassé, aucune réponse en " + duration_text(duration) +
             std::string(check_connection);
    case TimeLimit::read:
      return "délai dépassé, aucune donnée reçue pendant " + duration_text(duration) +
             std::string(check_connection);
    case TimeLimit::body:
      return "délai dépassé, réponse incomplète après " + duration_text(duration) +
             std::string(check_connection);
  }
  // Each enumerator returns above; this line covers a value outside the enumeration and gives the
  // same message without a duration.
  return "délai dépassé" + std::string(check_connection);
}

}  // namespace net
