// Every check whose failure the service explains, by step. The names are
// stable: test suites and README's troubleshooting table use them.
#pragma once

#include <span>

#include "diagnosis/diagnosis.h"

namespace mno::diagnosis::checks {

// ---- any endpoint ----
inline constexpr Check kPath{
    "path", "",
    "No endpoint has this path; the discovery document lists them (/verify/ exists only "
    "with AUTHENTICATION_METHOD=SMS_OTP)."};
// The hint refers to the diagnosis's expected member, so code that attaches this check has to pass
// the accepted methods there, or the hint points at nothing.
inline constexpr Check kMethod{"method", "", "Use the method the endpoint takes (expected lists them)."};
// Concerns the declared type alone; a body whose type is accepted but whose bytes do not parse as
// that type belongs to kBody.
inline constexpr Check kContentType{
    "content_type", "",
    "Send the body as application/x-www-form-urlencoded or application/json, with that Content-Type."};
inline constexpr Check kBody{"body", "",
                             "The body could not be read as the Content-Type says; check its encoding."};
// The variable stands both in the setting and in the hint text, so renaming it means changing
// both.
inline constexpr Check kBodyTooLarge{"body_too_large", "REQUEST_BODY_MAX_SIZE",
                                     "Send a smaller body, or raise REQUEST_BODY_MAX_SIZE."};
inline constexpr Check kStateMemory{"state_memory_limit", "STATE_MEMORY_LIMIT_MB",
                                    "The service holds as much state as it may; wait for entries to expire, "
                                    "POST /api/reset on the console, or raise STATE_MEMORY_LIMIT_MB."};
// The empty setting and the hint both steer the reader away from the request, so the reason has to
// carry the detail of where the service failed.
inline constexpr Check kServerError{
    "server_error", "",
    "The service failed on its side; the reason says where. Nothing in the request "
    "needs to change."};
// A fallback name for a failure no other check fits; it tells the reader nothing by itself, so a
// more specific check is better wherever one exists.
inline constexpr Check kUnexplained{
    "unexplained", "", "No check of the service names this failure; the reason says what failed."};

// ---- authorization request ----
inline constexpr Check kRedirectURI{
    "redirect_uri", "CLIENT_REDIRECT_URL",
    "Send exactly the registered redirect URI, byte for byte (scheme, host, port, "
    "path and any query)."};
// Tied to the single client of CLIENT_ID; an id looked up among the clients of CLIENTS_FILE is
// kClientUnknown's case.
inline constexpr Check kClientID{"client_id", "CLIENT_ID", "Send the configured client's id."};
// The right value depends on the endpoint, so the hint gives both: "code" sent to the SI endpoint
// is as wrong as mc_si_async_code sent to the authorization endpoint.
inline constexpr Check kResponseType{"response_type", "",
                                     "The authorization endpoint takes response_type=code; the SI endpoint "
                                     "mc_si_async_code."};
// "openid" alone does not meet the hint, since a second supported scope is needed, and neither
// does a list separated by commas or double spaces.
inline constexpr Check kScope{"scope", "",
                              "Send \"openid\" and at least one scope of the discovery document's "
                              "scopes_supported, separated by single spaces."};
inline constexpr Check kACRValues{"acr_values", "", "Send acr_values (for example 2)."};
// The comparison is the client's work: it ties the redirect to the browser session that started
// the authorization, which the service cannot do for it.
inline constexpr Check kState{"state", "",
                              "Send a random state and compare it when the redirect comes back."};
// Because the nonce returns inside the signed ID token, the client can tell a token made for this
// request from one made for an earlier request.
inline constexpr Check kNonce{"nonce", "", "Send a random nonce; the ID token carries it back."};
// The prefix decides how the rest is read, as in MSISDN:12025550123. Only the ENCR_MSISDN form
// needs a key pair, and with it kLoginHintDecrypt and kEncMSISDNKey come into play.
inline constexpr Check kLoginHint{
    "login_hint", "",
    "Send the subscriber as MSISDN:<digits>, PCR:<reference> or ENCR_MSISDN:<base64 "
    "ciphertext>."};
// RSA output is as long as the modulus: a 2048-bit key gives 256 bytes, which is 344 characters of
// standard base64. That alphabet contains +, which a query string reads as a space unless it is
// percent-encoded.
inline constexpr Check kLoginHintDecrypt{
    "login_hint_decrypt", "CLIENT_ENC_MSISDN_PUBLIC_KEY",
    "Encrypt the MSISDN with RSA PKCS#1 v1.5 to the client's enc-MSISDN public "
    "key (POST /oidc/jwks with the client's credentials returns it) and send it "
    "in standard base64."};
// Here the key pair itself is the matter, not the ciphertext, so the setting is the private key
// the service decrypts with, where kLoginHintDecrypt names the public key the client encrypts
// with.
inline constexpr Check kEncMSISDNKey{"enc_msisdn_key", "CLIENT_ENC_MSISDN_PRIVATE_KEY",
                                     "ENCR_MSISDN hints need the client's enc-MSISDN key pair; set "
                                     "CLIENT_ENC_MSISDN_PRIVATE_KEY and CLIENT_ENC_MSISDN_PUBLIC_KEY."};
// The lower bound fits S256: a SHA-256 digest has 256 bits, and at 6 bits a character unpadded
// base64url needs 43 characters.
inline constexpr Check kCodeChallenge{"code_challenge", "",
                                      "A PKCE challenge is 43 to 128 characters of A-Z a-z 0-9 - . _ ~, with "
                                      "code_challenge_method S256 or plain."};
// One name covers both a second answer and a late one. The lifetime is the setting kCodeExpired
// uses too, so changing it moves both limits.
inline constexpr Check kHandsetExpired{
    "handset_expired", "DI_AUTH_TTL_SECONDS",
    "The handset page was answered already or is older than the code lifetime; "
    "start a new authorization."};

// ---- token request ----
inline constexpr Check kClientCredentials{
    "client_credentials", "CLIENT_ID",
    "Authenticate with HTTP Basic (client id and secret), or send client_id "
    "and a PKCE code_verifier in the body."};
// The encoding matters because Basic joins id and secret with a colon: id "app" and secret "p+q"
// become "app:p%2Bq" before base64. Sent raw, the plus would turn into a space when the service
// decodes the form encoding.
inline constexpr Check kClientSecret{"client_secret", "CLIENT_SECRET",
                                     "The client secret does not match; send the configured CLIENT_SECRET "
                                     "(form-url-encode id and secret before the Basic encoding)."};
inline constexpr Check kGrantType{"grant_type", "", "Send grant_type=authorization_code."};
inline constexpr Check kCode{"code", "", "Send the code from the authorization redirect."};
// A lookup that finds nothing cannot tell an invented code from one lost in a restart or reset, so
// the hint names these causes together.
inline constexpr Check kCodeUnknown{
    "code_unknown", "",
    "This code was never issued (or the service restarted, or the console was "
    "reset); send the code of the redirect unchanged."};
inline constexpr Check kCodeExpired{"code_expired", "DI_AUTH_TTL_SECONDS",
                                    "The code outlived DI_AUTH_TTL_SECONDS; exchange it sooner after the "
                                    "redirect."};
// The code itself exists here, unlike in kCodeUnknown; what differs is the client redeeming it.
inline constexpr Check kCodeClient{"code_client", "",
                                   "This code was issued to another client: redeem it with the client whose "
                                   "client_id the authorization request sent."};
// With S256 the service hashes the verifier and compares the result with the stored challenge, so
// sending the challenge itself again fails; only with plain are the two texts equal.
inline constexpr Check kCodeVerifier{
    "code_verifier", "",
    "Send the verifier whose S256 (or plain) form was the code_challenge of the "
    "authorization request."};

// ---- client authentication (token and backchannel endpoints) ----
inline constexpr Check kClientUnknown{
    "client_unknown", "CLIENTS_FILE",
    "No client has this id: register it in CLIENTS_FILE or with PUT /api/clients/{client_id} on the "
    "console, and send its id exactly."};
// The hint leans on the expected member for the registered method, so the code attaching this
// check has to supply it. Sending a Basic header and a secret in the body at once counts as two
// methods.
inline constexpr Check kClientAuthMethod{
    "client_auth_method", "CLIENTS_FILE",
    "Authenticate with the client's registered token_endpoint_auth_method (expected names it), and with "
    "one method only."};
inline constexpr Check kClientAssertionType{
    "client_assertion_type", "",
    "Send client_assertion_type=urn:ietf:params:oauth:client-assertion-type:jwt-bearer together with "
    "client_assertion."};
// Three parts means exactly two dots; a text of five parts is an encrypted JWE, not a signed JWS.
inline constexpr Check kClientAssertionFormat{
    "client_assertion_format", "",
    "The client_assertion must be a compact JWS (three base64url parts) whose header and claims are JSON "
    "objects."};
// The algorithm follows from the method: HS256 needs a secret both sides hold, while the other
// three sign with a private key and are verified with the public one.
inline constexpr Check kClientAssertionAlg{
    "client_assertion_alg", "",
    "Sign client_secret_jwt assertions with HS256 and private_key_jwt assertions with RS256, PS256 or "
    "ES256."};
// iss and sub carry the same value but have separate checks, so the log shows which of the two
// claims was wrong.
inline constexpr Check kClientAssertionISS{"client_assertion_iss", "",
                                           "The assertion's iss is the client id (and equals client_id when "
                                           "the form sends one)."};
inline constexpr Check kClientAssertionSUB{"client_assertion_sub", "",
                                           "The assertion's sub is the client id, the same as its iss."};
// Both a single text and an array are allowed, and either the endpoint URL or the issuer will do;
// kRequestObjectAUD is stricter and takes one text only.
inline constexpr Check kClientAssertionAUD{
    "client_assertion_aud", "",
    "The assertion's aud is, or contains, the URL of the endpoint it is sent to or the issuer of the "
    "discovery document."};
// With the 60 s leeway an exp of 1000 still passes at 1030 and fails at 1061.
inline constexpr Check kClientAssertionEXP{
    "client_assertion_exp", "",
    "The assertion needs exp, in seconds since the epoch and not past (60 s leeway); make a fresh "
    "assertion for each request."};
// The leeway here allows for a client clock that runs ahead: an iat of 1000 passes when the
// service's clock shows 950 and fails when it shows 939.
inline constexpr Check kClientAssertionIAT{
    "client_assertion_iat", "",
    "The assertion's iat must not lie in the future (60 s leeway); check the client's clock."};
// Without a jti there is nothing to remember the assertion by, and kClientAssertionReplay could
// not recognise a second use.
inline constexpr Check kClientAssertionJTI{"client_assertion_jti", "",
                                           "The assertion needs a jti: a text unique to each assertion."};
// The client is part of what is compared, so two clients may happen to choose the same jti without
// disturbing each other.
inline constexpr Check kClientAssertionReplay{
    "client_assertion_replay", "",
    "This assertion was used already (same client and jti); make a new assertion with a new jti for "
    "each request."};
// An id has to be kept until its assertion expires, or a second use would go unnoticed; that is
// why a shorter exp frees room sooner.
inline constexpr Check kClientAssertionStore{
    "client_assertion_store", "",
    "The service remembers as many assertion ids as it may; wait for assertions to expire (a shorter exp "
    "helps), or POST /api/reset on the console."};
// The signature covers the two encoded parts as sent, so parsing the JSON and writing it again
// with other spacing or member order already breaks it.
inline constexpr Check kClientAssertionSignature{
    "client_assertion_signature", "",
    "The signature does not verify: sign the exact header.claims text with the client secret (HS256) or "
    "with the private key of the key the header names in the client's jwks_uri."};
// The kid may be left out only while the choice is clear: with one RSA and one EC key an RS256
// assertion finds its key, with two RSA keys it does not.
inline constexpr Check kClientAssertionKey{
    "client_assertion_key", "CLIENTS_FILE",
    "The service could not get a usable key from the client's jwks_uri: it must answer 200 quickly with a "
    "JWK set holding the signing key (named by kid, or the only key of its type)."};
// A public client has no secret, so the verifier is the only thing linking the token request to
// the party that began the authorization.
inline constexpr Check kPKCERequired{
    "pkce_required", "",
    "A public client (token_endpoint_auth_method none) proves itself with PKCE: send a code_challenge "
    "with the authorization and its code_verifier with the token request."};

// ---- dynamic client registration ----
inline constexpr Check kRegistrationToken{
    "registration_token", "REGISTRATION_TOKEN",
    "Send the registration token as \"Authorization: Bearer <REGISTRATION_TOKEN>\"."};
inline constexpr Check kClientMetadata{
    "client_metadata", "",
    "Send a JSON object of client metadata with the clients file's member names; the reason names the "
    "member that was refused."};
// The hint gives two limits, but the setting names only the memory one. The number 1000 is plain
// text here and does not follow a limit changed elsewhere.
inline constexpr Check kClientsTableFull{
    "clients_table_full", "STATE_MEMORY_LIMIT_MB",
    "The clients table is at its limit (1000 clients, or the state memory limit): delete clients through "
    "the console first."};

// ---- access tokens (premium info, KYC match) ----
inline constexpr Check kTokenMissing{"token_missing", "",
                                     "Send the access token as \"Authorization: Bearer <access_token>\"."};
// The comparison described is exact, so both "bearer abc" and "Bearer Bearer abc" fall under this
// check and not under kTokenUnknown.
inline constexpr Check kTokenScheme{
    "token_scheme", "",
    "Write the scheme exactly as \"Bearer\" (capital B), once, before the access "
    "token."};
inline constexpr Check kTokenUnknown{"token_unknown", "",
                                     "This access token was never issued (or the service restarted, or the "
                                     "console was reset); send the access_token of the token reply."};
inline constexpr Check kTokenExpired{"token_expired", "TOKEN_TTL_SECONDS",
                                     "The access token outlived TOKEN_TTL_SECONDS; get a new one."};
// Use is counted by kind of reply: after one premium-info reply the token can still get a KYC
// match, but not a second premium-info reply.
inline constexpr Check kTokenUsed{
    "token_used", "",
    "Each access token serves one premium-info and one KYC-match reply; get a new "
    "one for another call."};
// Told apart from kTokenUnknown because the token reply holds both tokens and mixing them up has a
// simple remedy.
inline constexpr Check kTokenIsIDToken{
    "token_is_id_token", "",
    "This is an ID token (a JWT); send the access_token of the token reply "
    "instead."};
inline constexpr Check kTokenScope{"token_scope", "",
                                   "KYC match needs a token granted for a personal-data scope (mc_kyc_plain, "
                                   "mc_identity_*, ...); this one was granted for another scope."};
inline constexpr Check kKYCClaim{"kyc_claim", "",
                                 "Ask only for claims that mc_identity_full or mc_taxid_rus names."};
// This is the request direction, encrypted to the service's key; kUserinfoKey covers the client's
// own key, which comes from a URL.
inline constexpr Check kKYCBody{"kyc_body", "USERINFO_DATA_FORMAT",
                                "The KYC body must be the JSON object (or form) of claims, encrypted as the "
                                "USERINFO_DATA_FORMAT says (jwe, nested_jwt) to the service's encKey."};
inline constexpr Check kUserinfoKey{
    "userinfo_key", "CLIENT_JWKS_URL_USERINFO",
    "The service could not get the client's encryption key: serve a key set with an "
    "RSA key of use \"enc\" at CLIENT_JWKS_URL_USERINFO."};

// ---- server-initiated request ----
inline constexpr Check kRequest{"request", "", "Send the signed request object as \"request\"."};
inline constexpr Check kRequestObjectFormat{
    "request_object_format", "",
    "The request object must be a compact JWS (three base64url parts) "
    "whose header and claims are JSON objects with text claims."};
// Narrower than kCIBARequestObject, which also names PS256 and ES256; a client that signs for both
// flows can share only RS256 or HS256.
inline constexpr Check kRequestObjectAlg{
    "request_object_alg", "",
    "Sign the request object with RS256 (a key of the client's key set) or "
    "HS256 (the client secret)."};
// The kid is needed even when the key set holds a single key, unlike in kCIBARequestObjectKey,
// where the only key of its type will do.
inline constexpr Check kRequestObjectKid{"request_object_kid", "",
                                         "An RS256 request object names its key in the header's \"kid\"."};
inline constexpr Check kRequestObjectKey{"request_object_key", "CLIENT_JWKS_URL_AUTH",
                                         "Publish the signing key under this kid in the key set at "
                                         "CLIENT_JWKS_URL_AUTH, and make sure the service can fetch it."};
// Anyone can compute an HMAC under an empty key, so a matching signature would prove nothing about
// the sender.
inline constexpr Check kRequestObjectSecret{"request_object_secret", "CLIENT_SECRET",
                                            "HS256 request objects are signed with the client secret, and "
                                            "CLIENT_SECRET is empty."};
inline constexpr Check kRequestObjectSignature{
    "request_object_signature", "",
    "The signature does not verify: sign the exact header.claims text "
    "with the key the header names."};
inline constexpr Check kRequestObjectClientID{
    "request_object_client_id", "CLIENT_ID",
    "The request object's client_id must be the configured client and "
    "equal the form's client_id."};
// Scope travels twice, in the form and in the signed object. The two must agree, because only the
// object's copy is covered by the signature.
inline constexpr Check kRequestObjectScope{"request_object_scope", "",
                                           "The request object's scope must equal the form's scope."};
inline constexpr Check kRequestObjectResponseType{"request_object_response_type", "",
                                                  "response_type is mc_si_async_code in the form and in the "
                                                  "request object."};
// One name stands for several claims, so the missing one has to be told through the other members.
// The last three claims matter only with mc_authz.
inline constexpr Check kRequestObjectClaim{
    "request_object_claim", "",
    "The request object lacks a claim this request needs (version, nonce, "
    "acr_values; binding_message, context and client_name with "
    "mc_authz)."};
// Compared as bytes, "/notify" and "/notify/" are different URLs, and so are two spellings that
// differ only in letter case.
inline constexpr Check kNotificationURI{"notification_uri", "CLIENT_NOTIFICATION_URL",
                                        "notification_uri must be the registered notification URL, byte for "
                                        "byte."};
inline constexpr Check kClientNotificationToken{
    "client_notification_token", "",
    "Send a client_notification_token; the service returns it as the "
    "notification's bearer."};
inline constexpr Check kRequestObjectISS{"request_object_iss", "CLIENT_ID",
                                         "The request object's iss is the client id."};
inline constexpr Check kRequestObjectAUD{
    "request_object_aud", "",
    "The request object's aud is one text: the service's origin exactly as "
    "the client reaches it (scheme://host:port, the discovered issuer)."};

// ---- backchannel (CIBA) authentication request ----
inline constexpr Check kCIBAUnauthorizedClient{
    "ciba_unauthorized_client", "CLIENTS_FILE",
    "This client cannot use the backchannel: a public client (token_endpoint_auth_method none) proves "
    "nothing, and a push or ping client needs a backchannel_client_notification_endpoint."};
// With two values for one name it would be unclear which one counts, so a repeat is refused and
// neither value is picked.
inline constexpr Check kCIBARepeatedParameter{"ciba_repeated_parameter", "",
                                              "Send each parameter of the request once."};
inline constexpr Check kCIBAScope{"ciba_scope", "",
                                  "Send scope with \"openid\" and only scopes of the discovery document's "
                                  "scopes_supported, separated by single spaces."};
// None is as wrong as two. A lone login_hint_token satisfies the count and is then the case of
// kCIBALoginHintToken.
inline constexpr Check kCIBAHintCount{
    "ciba_hint_count", "",
    "Name the subscriber with exactly one of login_hint, id_token_hint or login_hint_token."};
// Stricter than kLoginHint, which gives no length: MSISDN:1234 has four digits and falls short by
// one.
inline constexpr Check kCIBALoginHint{
    "ciba_login_hint", "",
    "Send login_hint as MSISDN:<5 to 15 digits>, PCR:<reference> or ENCR_MSISDN:<base64 ciphertext>."};
inline constexpr Check kCIBALoginHintToken{
    "ciba_login_hint_token", "",
    "The service takes no login_hint_token: name the subscriber with login_hint or id_token_hint."};
// An expired token is still acceptable because it serves here to name the subscriber, not to prove
// a current login.
inline constexpr Check kCIBAIDTokenHint{
    "ciba_id_token_hint", "",
    "Send as id_token_hint an ID token this service issued to this client, unchanged (an expired one "
    "is accepted)."};
// The limit counts characters, not bytes: 64 Cyrillic letters take 128 bytes in UTF-8 and still
// fit.
inline constexpr Check kCIBABindingMessage{
    "ciba_binding_message", "",
    "binding_message is at most 64 characters of UTF-8 text without control characters."};
inline constexpr Check kCIBAUserCode{
    "ciba_user_code", "",
    "The service takes no user_code (backchannel_user_code_parameter_supported is false); leave it out."};
// Digits alone rules out "+60", "60s" and "1e2"; 0 and 3601 are the nearest whole numbers outside
// the range.
inline constexpr Check kCIBARequestedExpiry{
    "ciba_requested_expiry", "",
    "requested_expiry is a whole number of seconds from 1 to 3600, written in digits alone."};
inline constexpr Check kCIBANotificationToken{
    "ciba_notification_token", "",
    "A ping or push client sends client_notification_token: 1 to 1024 characters of A-Z a-z 0-9 "
    "- . _ ~ + / and trailing =, as a bearer token is written; the service sends it back as the "
    "notification's bearer."};
// Keeping the parameters inside the object puts them all under the signature, and there is no
// second copy in the form to disagree with it.
inline constexpr Check kCIBARequestObject{
    "ciba_request_object", "CLIENTS_FILE",
    "The request object is a compact JWS signed with the client's request_object_signing_alg (RS256, "
    "PS256, ES256 or HS256 when none is registered), its claims a JSON object with the request's "
    "parameters as texts; those parameters are sent inside it only, never beside it in the form."};
inline constexpr Check kCIBARequestObjectKey{
    "ciba_request_object_key", "CLIENTS_FILE",
    "HS256 request objects are signed with the client's client_secret; the others with a key of the "
    "client's jwks_uri (named by kid, or the only key of its type), which must answer 200 quickly with "
    "a JWK set."};
inline constexpr Check kCIBARequestObjectSignature{
    "ciba_request_object_signature", "",
    "The signature does not verify: sign the exact header.claims text with the client secret (HS256) "
    "or with the private key of the key the header names in the client's jwks_uri."};
inline constexpr Check kCIBARequestObjectISS{"ciba_request_object_iss", "",
                                             "The request object's iss is the client id."};
inline constexpr Check kCIBARequestObjectAUD{
    "ciba_request_object_aud", "",
    "The request object's aud is, or contains, the issuer of the discovery document."};
inline constexpr Check kCIBARequestObjectEXP{
    "ciba_request_object_exp", "",
    "The request object needs exp, in seconds since the epoch and not past (60 s leeway)."};
// Covers two claims, iat and nbf, under one name; the received value alone may not show which of
// them failed.
inline constexpr Check kCIBARequestObjectIAT{
    "ciba_request_object_iat", "",
    "The request object needs iat and nbf, in seconds since the epoch and not in the future (60 s "
    "leeway); check the client's clock."};
// A missing jti and a reused one share this name, where client assertions have kClientAssertionJTI
// and kClientAssertionReplay.
inline constexpr Check kCIBARequestObjectJTI{
    "ciba_request_object_jti", "",
    "The request object needs a jti unique to it: a request object is accepted once until its exp."};

// ---- backchannel (CIBA) grant at the token endpoint ----
// ciba_pending and ciba_slow_down are answers of a flow that waits, not
// failures: the console shows such a flow as waiting.
inline constexpr Check kCIBAPending{"ciba_pending", "",
                                    "The subscriber has not answered yet: poll again after the interval."};
// The growth adds up: from an interval of 5 s, one early poll makes it 10 s and a second 15 s, so
// a client that keeps its old pace falls further behind.
inline constexpr Check kCIBASlowDown{
    "ciba_slow_down", "",
    "The poll came sooner than the interval after the previous one (or after the backchannel reply); "
    "the interval grew by 5 s: wait that long between polls."};
inline constexpr Check kCIBAExpired{
    "ciba_expired", "",
    "The request outlived its expires_in without an answer; start a new backchannel authentication."};
inline constexpr Check kCIBADenied{
    "ciba_denied", "SCENARIOS_FILE",
    "The subscriber answered with an error: a denial (a test subscriber's decision, or Deny on the "
    "handset), or the code a test subscriber's scenario chose."};
// Three causes share one answer, so the caller does not learn whether the auth_req_id exists for
// another client.
inline constexpr Check kCIBAGrant{
    "ciba_grant", "",
    "Send the auth_req_id of this client's backchannel reply, once it is answered: an unknown, another "
    "client's or an already redeemed auth_req_id is refused."};

// ---- SMS OTP confirmation ----
inline constexpr Check kVerifyCode{"verify_code", "", "Send the code the subscriber entered as verify_code."};
inline constexpr Check kSMSSessionUnknown{
    "sms_session_unknown", "",
    "No SMS OTP session has this id: post to the smsotp_endpoint the service "
    "gave, unchanged."};
// The setting is shared with kSMSOTPTimeout: this check answers a confirmation that came too late,
// the other records the notification sent because none came.
inline constexpr Check kSMSSessionExpired{"sms_session_expired", "SI_NOTIFY_DELAY_SECONDS",
                                          "The SMS OTP session outlived SI_NOTIFY_DELAY_SECONDS; start a new "
                                          "authorization."};
// Two ways of ending a session are joined here, success and too many wrong codes; either way a new
// authorization is needed.
inline constexpr Check kSMSSessionUsed{
    "sms_session_used", "", "This SMS OTP session was confirmed already, or its attempts are used up."};
inline constexpr Check kSMSOTPCode{"sms_otp_code", "SMS_OTP_CODE",
                                   "The code is wrong: send the code of the SMS (GET /api/sms-outbox on the "
                                   "console shows it)."};
inline constexpr Check kSMSSessionIDs{
    "sms_session_ids", "", "auth_req_id and correlation_id must be the ones of the SMS OTP notification."};
inline constexpr Check kSMSOTPTimeout{
    "sms_otp_timeout", "SI_NOTIFY_DELAY_SECONDS",
    "The code was not confirmed within SI_NOTIFY_DELAY_SECONDS: the service sent "
    "the timeout notification."};

// ---- calls out ----
inline constexpr Check kNotificationDelivery{
    "notification_delivery", "CLIENT_NOTIFICATION_URL",
    "The client's notification endpoint must answer 200 or 204; check "
    "that it is reachable from the service and accepts the bearer."};
// Names the key set for signatures; trouble with the client's encryption key set is kUserinfoKey,
// with a setting of its own.
inline constexpr Check kKeyFetch{
    "key_fetch", "CLIENT_JWKS_URL_AUTH",
    "The client's key set must answer 200 with a JWK set; check the URL and that the "
    "service can reach it."};
inline constexpr Check kShutdown{"shutdown", "",
                                 "The service stopped before the notification was due and sent server_error "
                                 "instead."};

// ---- made on purpose ----
inline constexpr Check kScenarioError{"scenario_error", "SCENARIOS_FILE",
                                      "The test subscriber's scenario makes this step fail on purpose (GET "
                                      "/api/scenarios on the console)."};
inline constexpr Check kSubscriberDenied{"subscriber_denied", "SCENARIOS_FILE",
                                         "The subscriber denied the authorization (a test subscriber's "
                                         "decision, or Deny on the handset)."};
// A refusal by the client is the result wanted here, so this name marks a test that ran as
// planned.
inline constexpr Check kNotificationFault{
    "notification_fault", "SCENARIOS_FILE",
    "The test subscriber's scenario damaged this notification on purpose: "
    "the client should refuse it."};
// The name equals the text InjectedByName gives for InjectedBy::ErrorMode, so a log line may show
// error_mode both as check and as injected.
inline constexpr Check kErrorMode{"error_mode", "ERROR_MODE",
                                  "ERROR_MODE=enabled answers authorizations with random errors; set "
                                  "ERROR_MODE=disabled, or use a test subscriber for chosen errors."};

// Every check above, in this order.
[[nodiscard]] std::span<const Check* const> All();

}  // namespace mno::diagnosis::checks
