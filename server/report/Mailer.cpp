/*
 * Turns a stored report into a MIME message and passes it to an SMTP relay over TLS. MailReport
 * works out the recipient and the message id, has ComposeMail build the whole message in memory,
 * and lets libcurl pull it out piece by piece through ReadUpload. The calls share no state but
 * GMime's one-time start. A failed transfer ends in an exception, a successful one in the status
 * text. Base64 also serves RedactTranscript, which looks for the encoded forms of a password.
 */
#include "server/report/Mailer.h"

#include <curl/curl.h>
#include <gmime/gmime.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <vector>
#include <mutex>
#include <stdexcept>

#include "server/report/Text.h"

namespace server {
namespace {

// Drops one reference rather than destroying the object, so a part that a multipart or message has
// taken its own reference to lives on after its GPtr is gone.
template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Threads may compose mail at the same time; call_once makes the later ones wait until g_mime_init
// has finished.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// The caller owns the returned reference and must release it; ComposeMail does so by wrapping it
// in a GPtr. GMime copies the text into the memory stream, so the string need not outlive the
// call.
GMimeObject* TextAttachment(const std::string& name, const std::string& text) {
  GMimePart* part = g_mime_part_new_with_type("text", "plain");
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  g_mime_part_set_filename(part, name.c_str());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  return GMIME_OBJECT(part);
}

// Mail lines end in CR LF (RFC 5322), inside every part as well.
std::string CrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR: "a\r\nb\n" becomes "a\r\nb\r\n", and text already converted
    // passes unchanged. The test for i == 0 keeps a leading LF from reading before the string.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

// Packs up to three bytes into 24 bits and writes them as four 6-bit digits, with "=" for each
// byte the last group lacks. "M" (0x4D) gives the digits 19 and 16, hence "TQ=="; empty input
// gives an empty string.
std::string Base64(const std::string& in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += n > 1 ? tbl[(v >> 6) & 63] : '=';
    out += n > 2 ? tbl[v & 63] : '=';
  }
  return out;
}

namespace {

// The subject as RFC 2047 "B" words of whole characters, every word but the
// last a multiple of three bytes: decoders that join adjacent words before
// decoding base64 (GMime's own among them) stop at a word's "=" padding.
std::string EncodedSubject(const std::string& text) {
  // With "=?UTF-8?B?" before it and "?=" after it, a full word is 60 + 12 = 72 characters long.
  constexpr size_t kMaxBytes = 45;  // 60 base64 characters: a word stays under 75
  std::vector<std::string> words;
  std::string word;
  size_t lastCut = 0;  // a length of `word` that is a multiple of three
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length, so that a cut never falls inside a character;
    // the min below keeps a character broken off at the end of the text from running past it.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    n = std::min(n, text.size() - i);
    if (word.size() + n > kMaxBytes) {
      // For two-byte characters the word reaches 44 bytes and the next would make 46. The last cut
      // is 42, so 42 bytes go out and 2 stay to begin the next word. No multiple of three can lie
      // in what stays, or lastCut would have been later, so it restarts at 0.
      size_t cut = lastCut > 0 ? lastCut : word.size();
      words.push_back(word.substr(0, cut));
      word.erase(0, cut);
      lastCut = 0;
    }
    word += text.substr(i, n);
    i += n;
    if (word.size() % 3 == 0) lastCut = word.size();
  }
  if (!word.empty()) words.push_back(word);
  std::string raw;
  // Each word goes on a folded line of its own; the leading space marks the continuation, and
  // decoders drop the white space between adjacent encoded words.
  for (const std::string& w : words) raw += " =?UTF-8?B?" + Base64(w) + "?=\n";
  return raw;
}

// Refers to the message without copying it, so the string must outlive the transfer.
struct Upload {
  const std::string& data;
  size_t offset = 0;
};

// libcurl calls this until it returns 0, which marks the end of the mail. With a 16384-byte
// buffer, a 40000-byte message goes out as 16384, 16384 and 7232 bytes, then 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->data.size() - up->offset);
  std::copy_n(up->data.data() + up->offset, n, buffer);
  up->offset += n;
  return n;
}

}  // namespace

std::string ComposeMail(const std::string& from, const std::string& to, const StoredReport& report,
                        const std::string& messageIdDomain, const std::string& messageId) {
  InitGMime();
  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, "Sorvane", from.c_str());
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, nullptr, to.c_str());
  g_mime_message_set_subject(msg.get(), report.subject.c_str(), "utf-8");
  bool ascii = std::all_of(report.subject.begin(), report.subject.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The header has to exist before its raw value can be replaced, which is why the subject is set
  // above in either case. A pure ASCII subject stays as GMime wrote it.
  if (!ascii) {
    GMimeHeader* subject = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(msg.get())), "Subject");
    if (subject) g_mime_header_set_raw_value(subject, EncodedSubject(report.subject).c_str());
  }
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), now);
  g_date_time_unref(now);
  if (messageId.empty()) {
    char* id = g_mime_utils_generate_message_id(messageIdDomain.c_str());
    g_mime_message_set_message_id(msg.get(), id);
    g_free(id);
  } else {
    g_mime_message_set_message_id(msg.get(), (messageId + "@" + messageIdDomain).c_str());
  }
  // RFC 3834: vacation responders and the like do not answer a report.
  g_mime_object_set_header(GMIME_OBJECT(msg.get()), "Auto-Submitted", "auto-generated", nullptr);

  GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  GPtr<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(text.get(), CrLf(report.body).c_str());
  g_mime_text_part_set_charset(text.get(), "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(text.get()), GMIME_CONTENT_ENCODING_BASE64);
  if (report.html.empty()) {
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
  } else {
    // RFC 2046 5.1.4: the same report twice, the plainest first; a program
    // that prefers text shows the text part as it always was.
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(text.get()));
    GPtr<GMimeTextPart> html(g_mime_text_part_new_with_subtype("html"));
    g_mime_text_part_set_text(html.get(), CrLf(report.html).c_str());
    g_mime_text_part_set_charset(html.get(), "utf-8");
    g_mime_part_set_content_encoding(GMIME_PART(html.get()), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
  }
  for (const StoredItem& it : report.items) {
    if (it.transcript.empty()) continue;
    GPtr<GMimeObject> att(TextAttachment(it.key + ".txt", CrLf(it.transcript)));
    g_mime_multipart_add(mixed.get(), att.get());
  }
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));

  // The headers and MIME boundaries that GMime writes itself need CR LF too; CrLf covered only the
  // contents of the parts.
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* bytes = g_mime_object_to_string(GMIME_OBJECT(msg.get()), options);
  g_mime_format_options_free(options);
  std::string out(bytes ? bytes : "");
  g_free(bytes);
  return out;
}

std::string MailReport(const RelaySettings& relay, const RunContext& ctx, const StoredReport& report) {
  std::string to = OneLine(GbkToUtf8Lenient(ctx.service.particulars.email));
  // Without an "@", find returns npos, and npos + 1 wraps to 0, so the whole sender serves as the
  // domain.
  std::string domain = relay.sender.substr(relay.sender.find('@') + 1);
  // The run's own: its number, when it was queued, and a digest of the
  // service (whose identifier is a secret of its administrator).
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(ctx.service.id.data()),
                     ctx.service.id.size(), nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // Run 42 queued at 1700000000 gets "report.42.1700000000." and 16 hex digits. Mailing the same
  // run again repeats the id, so both copies can be recognised as one message. A run id of 0
  // leaves it empty, and ComposeMail generates one.
  std::string id = ctx.run.id == 0 ? ""
                                   : "report." + std::to_string(ctx.run.id) + "." + std::to_string(ctx.run.queuedAt) +
                                         "." + hex;
  std::string message = ComposeMail(relay.sender, to, report, domain, id);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl cannot start");
  CURL* c = curl.get();
  // Implicit TLS (smtps, port 465) or STARTTLS, required either way.
  std::string url = std::string(relay.implicitTls ? "smtps://" : "smtp://") + relay.host + ":" +
                    std::to_string(relay.port);
  std::string to_angle = "<" + to + ">";
  curl_slist* rcpt = curl_slist_append(nullptr, to_angle.c_str());
  curl_slist* resolve = nullptr;
  // The entry "host:port:address" makes libcurl connect to this address without a DNS lookup,
  // while the certificate is still checked against relay.host.
  if (!relay.address.empty())
    resolve = curl_slist_append(nullptr, (relay.host + ":" + std::to_string(relay.port) + ":" + relay.address).c_str());
  std::string from = "<" + relay.sender + ">";
  Upload up{message};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // The password never crosses the network in the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_USERNAME, relay.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, relay.password.c_str());
  if (!relay.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, relay.caFile.c_str());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  // libcurl does not copy the lists, so rcpt and resolve may be freed only after the transfer.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  // Freed before the result is looked at, so the throw below leaks neither list; freeing a null
  // list does nothing.
  curl_slist_free_all(rcpt);
  curl_slist_free_all(resolve);
  // The error buffer stays empty when libcurl has no details to give; the general text for the
  // code then stands in.
  if (rc != CURLE_OK)
    throw std::runtime_error("relay " + relay.host + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  return "sent to " + to;
}

}  // namespace server
