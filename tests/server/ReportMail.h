#pragma once
// A report mail as the administrator's mail program reads it: the decoded
// subject, the text part (and the HTML one beside it) and the text
// attachments, parsed by GMime.
#include <gmime/gmime.h>

#include <string>
#include <vector>

namespace testmail {

struct Mail {
  std::string raw, subject, text;
  std::vector<std::string> attachments;
  std::string html;  // the HTML alternative, when there is one
};

// The text and HTML alternatives of a multipart/alternative part.
inline void ReadAlternatives(GMimeMultipart* alt, Mail& m) {
  for (int i = 0; i < g_mime_multipart_get_count(alt); ++i) {
    GMimeObject* part = g_mime_multipart_get_part(alt, i);
    if (!GMIME_IS_TEXT_PART(part)) continue;
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    const char* subtype = g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(part));
    (std::string(subtype ? subtype : "") == "html" ? m.html : m.text) = text ? text : "";
    g_free(text);
  }
}

inline Mail ParseMail(const std::string& raw) {
  g_mime_init();
  Mail m{raw, {}, {}, {}, {}};
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg) {
    const char* subject = g_mime_message_get_subject(msg);
    m.subject = subject ? subject : "";
    GMimeObject* top = g_mime_message_get_mime_part(msg);
    if (GMIME_IS_MULTIPART(top)) {
      GMimeMultipart* mp = GMIME_MULTIPART(top);
      for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
        GMimeObject* part = g_mime_multipart_get_part(mp, i);
        if (GMIME_IS_MULTIPART(part)) ReadAlternatives(GMIME_MULTIPART(part), m);
        if (!GMIME_IS_TEXT_PART(part)) continue;
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        const char* name = g_mime_part_get_filename(GMIME_PART(part));
        if (name) m.attachments.push_back(std::string(name) + "\n" + (text ? text : ""));
        else m.text = text ? text : "";
        g_free(text);
      }
    }
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return m;
}

}  // namespace testmail
