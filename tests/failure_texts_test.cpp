/*
 * Checks the French texts that the player sees when a transfer fails, the server answers with an
 * error status or a time limit passes. The first test gives one address together with curl's code
 * and detail, and compares whole sentences. The second covers statuses and delays, which need no
 * address.
 */
#include "net/failure_texts.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

TEST(FailureTexts, CommonTransferFailuresAreFrenchAndNameTheServer) {
  // The address has a user name, port, path, query and fragment. The expected texts that name the
  // server keep just jeu.example.org:8443, so the rest stays out of the message.
  const std::string url = "https://user@jeu.example.org:8443/repo/client/Data/a.MPQ?x#y";
  struct Case {
    CURLcode code;
    const char* detail;
    const char* text;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: jeu.example.org",
       "serveur jeu.example.org:8443 introuvable (nom inconnu)"
       " : vérifiez votre connexion puis réessayez"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to jeu.example.org port 8443 after 0 ms",
       "connexion au serveur jeu.example.org:8443 impossible : vérifiez votre connexion puis réessayez"},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 30001 milliseconds",
       "délai dépassé pour le serveur jeu.example.org:8443 : vérifiez votre connexion puis réessayez"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: unable to get local issuer certificate",
       "certificat du serveur jeu.example.org:8443 refusé (autorité de certification inconnue)"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired",
       "certificat du serveur jeu.example.org:8443 refusé (certificat expiré) : vérifiez la date et "
       "l'heure de l'ordinateur"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "SSL: no alternative certificate subject name matches target host name 'x'",
       "certificat du serveur jeu.example.org:8443 refusé (certificat établi pour un autre nom)"},
      {CURLE_PEER_FAILED_VERIFICATION, "something new",
       "certificat du serveur jeu.example.org:8443 refusé"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer",
       "connexion au serveur jeu.example.org:8443 interrompue : vérifiez votre connexion puis réessayez"},
      {CURLE_GOT_NOTHING, "Empty reply from server",
       "le serveur jeu.example.org:8443 a fermé la connexion sans répondre : réessayez dans "
       "quelques instants"},
      {CURLE_PARTIAL_FILE, "transfer closed with 3 bytes remaining to read",
       "le serveur jeu.example.org:8443 a fermé la connexion avant la fin des données : "
       "réessayez dans quelques instants"},
      // Anything else keeps the library's words.
      {CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed",
       "Number of redirects hit maximum amount: Maximum (10) redirects followed"},
      {CURLE_UNSUPPORTED_PROTOCOL, "", "Unsupported protocol"},
  };
  // Certificate failures share one code, so the detail picks the reason; an unknown detail gives
  // the sentence without brackets. For the codes without a French text, curl's own words come
  // first, then a colon and the detail, or the words alone when the detail is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(net::transfer_failure_text(c.code, curl_easy_strerror(c.code), c.detail, url), c.text)
        << c.code;
  }
}

TEST(FailureTexts, StatusesAndTimeLimits) {
  // A known status gets a French explanation, 418 keeps the server's phrase, and 599 with an empty
  // phrase gets no brackets at all.
  EXPECT_EQ(net::http_status_text(404, "Not Found"),
            "le serveur a répondu 404 (fichier introuvable)");
  EXPECT_EQ(net::http_status_text(418, "I'm a teapot"), "le serveur a répondu 418 (I'm a teapot)");
  EXPECT_EQ(net::http_status_text(599, ""), "le serveur a répondu 599");
  EXPECT_EQ(net::http_status_text(503, "Service Unavailable"),
            "le serveur a répondu 503 (service indisponible) : réessayez dans quelques minutes");
  using std::chrono::milliseconds;
  // Whole seconds are shown as such, 30'000 as 30 s, while 1'500 stays in milliseconds because it
  // would not divide evenly.
  EXPECT_EQ(net::time_limit_text(net::TimeLimit::head, milliseconds(30'000)),
            "délai dépassé, aucune réponse en 30 s : vérifiez votre connexion puis réessayez");
  EXPECT_EQ(net::time_limit_text(net::TimeLimit::read, milliseconds(1'500)),
            "délai dépassé, aucune donnée reçue pendant 1500 ms : vérifiez votre connexion puis réessayez");
}

}  // namespace
