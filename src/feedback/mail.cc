/*
 * Turns a composed report into an e-mail and delivers it as a draft file opened on the desktop or
 * as a direct SMTP transfer. send_mail checks that there is a recipient, picks the way from the
 * settings, and turns failures thrown below it into a ChannelResult with the password masked. Both
 * ways get their bytes from eml_bytes, which flattens, encodes and folds header values and writes
 * the text and images as Base64. addresses_of reduces address lists to bare addresses for the SMTP
 * envelope and the Message-ID domain. The functions share no mutable state, so everything passes
 * through arguments and results.
 */
#include "feedback/mail.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "common/failure.h"
#include "common/unicode.h"
#include "feedback/net.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/files.h"
#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/words.h"

namespace quarvel::feedback {
namespace {

constexpr const char* CRLF = "\r\n";
constexpr int OPEN_WAIT_SECONDS = 20;

bool is_ascii(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, those from 0x80 up would be negative and
  // pass the test. An empty string counts as ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Header text is one line: a line break in a setting must not start a header of its own.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

std::string base64(std::string_view bytes) { return platform::base64_encode(bytes); }

// Base64 in lines of 76 characters, each ending in CR LF.
std::string base64_lines(std::string_view bytes) {
  const std::string b = base64(bytes);
  std::string out;
  // The last line may be shorter: 60 bytes give 80 characters, so lines of 76 and 4. Empty input
  // gives no line at all.
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + CRLF;
  return out;
}

// RFC 2047 encoded words in UTF-8, each at most 75 characters, never splitting a character;
// words after the first start a folded line.
std::string encoded_words(std::string_view text) {
  std::vector<std::string> words;
  std::string chunk;
  // Going by code points keeps the bytes of one character in one word. Sixteen three-byte kana
  // give two words: fifteen fill 45 bytes, and the sixteenth would make 48, so it starts the next.
  // A full word is 60 + 12 = 72 characters, within the limit of 75.
  for (char32_t c : to_u32(text)) {
    std::string one;
    append_utf8(one, c);
    // 12 characters of "=?utf-8?b?" and "?="; 45 bytes make 60 characters of Base64.
    if ((chunk.size() + one.size()) > 45) {
      words.push_back("=?utf-8?b?" + base64(chunk) + "?=");
      chunk.clear();
    }
    chunk += one;
  }
  if (!chunk.empty()) words.push_back("=?utf-8?b?" + base64(chunk) + "?=");
  // The space after CR LF marks a continuation of the same header. Mail readers drop white space
  // between neighbouring encoded words, so the fold adds nothing to the decoded text.
  return join(words, "\r\n ");
}

std::string unstructured(std::string_view text) {
  // Flattening comes first, so the only line breaks in the result are the folds that encoded_words
  // puts in.
  const std::string line = one_line(text);
  return is_ascii(line) ? line : encoded_words(line);
}

// Splits an address list at commas outside quotes and angle brackets.
std::vector<std::string> address_items(const std::string& list) {
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  for (char c : one_line(list)) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    // A stray closing bracket is ignored. Were the depth to fall below zero, no later comma would
    // split the list.
    if (!quoted && c == '>' && angle > 0) --angle;
    if (c == ',' && !quoted && angle == 0) {
      if (!trim(cur).empty()) items.push_back(std::string(trim(cur)));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty()) items.push_back(std::string(trim(cur)));
  return items;
}

// An address list with non-ASCII display names written as encoded words.
std::string address_header(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& item : address_items(list)) {
    const std::size_t lt = item.rfind('<');
    if (is_ascii(item) || lt == std::string::npos) {
      out.push_back(item);
      continue;
    }
    // Only the display name is encoded; the address goes out unchanged with its brackets.
    // Surrounding quotes are removed first, because they are syntax and not part of the name, and
    // an encoded word is not recognised inside a quoted string.
    std::string name(trim(std::string_view(item).substr(0, lt)));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    out.push_back(encoded_words(name) + " " + item.substr(lt));
  }
  return join(out, ", ");
}

// RFC 2231 form of a parameter value: utf-8'' and the bytes percent-encoded.
std::string rfc2231(std::string_view value) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out = "utf-8''";
  for (unsigned char c : value) {
    // These characters may stand as they are in an extended parameter value. Other bytes become a
    // percent sign and two hex digits, so 図.png gives utf-8''%E5%9B%B3.png and a space gives %20.
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string content_type_of(const std::string& mime) {
  const std::string m = one_line(mime);
  const std::size_t slash = m.find('/');
  // Without a slash the position is npos, so the whole text becomes the main type. Each missing
  // half gets its default: "image" gives image/octet-stream, "/png" gives application/png, and an
  // empty setting gives application/octet-stream.
  std::string main = std::string(trim(m.substr(0, slash)));
  std::string sub = slash == std::string::npos ? "" : std::string(trim(m.substr(slash + 1)));
  if (main.empty()) main = "application";
  if (sub.empty()) sub = "octet-stream";
  return main + "/" + sub;
}

std::string boundary() {
  std::random_device rd;
  // A delimiter must not occur inside a part. Every part is written as Base64, which has no
  // underscore or hyphen, so no content line can look like one. The equals sign is why eml_bytes
  // quotes the value in the Content-Type header.
  std::string b = "=_kelmora_";
  static const char* HEX = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) b += HEX[rd() & 15];
  return b;
}

// The date of a message as mail writes it ("Thu, 17 Dec 2026 14:55:00 +0900"), local time with its
// offset; the names are English whatever the locale.
std::string mail_date() {
  static constexpr const char* DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::LocalTime now = platform::local_time_now();
  const long offset_min = now.utc_offset_min;
  // The sign is printed on its own, so hours and minutes are taken from the magnitude. An offset
  // of -210 minutes gives 210 / 60 = 3 and 210 % 60 = 30, shown as -0330.
  const long shown = offset_min < 0 ? -offset_min : offset_min;
  char text[64];
  // The weekday counts from Sunday as 0 while DAYS starts at Monday: 0 becomes index 6 and 1
  // becomes index 0. The month counts from 1.
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", DAYS[(now.weekday + 6) % 7], now.day,
                MONTHS[now.month - 1], now.year, now.hour, now.minute, now.second, offset_min < 0 ? '-' : '+',
                shown / 60, shown % 60);
  return text;
}

// A message id unique in the world: random, at the sender's domain (a name of letters, digits,
// dots and hyphens), else at "localhost".
std::string message_id(const std::string& sender_address) {
  std::string domain;
  if (const std::size_t at = sender_address.rfind('@'); at != std::string::npos) {
    domain = sender_address.substr(at + 1);
    // The domain goes into the id unquoted, so anything but a plain dotted name is given up for
    // localhost, including a bracketed address literal or a name with non-ASCII characters.
    const bool plain = !domain.empty() && domain.front() != '.' && domain.back() != '.' &&
                       domain.find("..") == std::string::npos &&
                       std::all_of(domain.begin(), domain.end(), [](unsigned char c) {
                         return std::isalnum(c) || c == '.' || c == '-';
                       });
    if (!plain) domain.clear();
  }
  std::random_device rd;
  static const char* HEX = "0123456789abcdef";
  std::string id = "<kelmora.";
  for (int i = 0; i < 32; ++i) id += HEX[rd() & 15];
  return id + "@" + (domain.empty() ? "localhost" : domain) + ">";
}

// Turns each CR LF, lone CR and lone LF into one CR LF. The look-ahead after a CR skips its LF,
// which would otherwise count as a second break; LF followed by CR does count as two.
std::string crlf_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += CRLF;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += CRLF;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An empty file gives an empty string, while nullopt means that the file could not be opened or
// read, so eml_bytes still attaches an empty image.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Control characters never reach an SMTP command line.
std::string clean_address(std::string_view a) {
  std::string out;
  for (char c : a) {
    // The cast keeps bytes from 0x80 up, which would compare as negative where char is signed.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out;
}

struct Opened {
  std::string program;  // the program that took the file, when known
  std::string route;    // "" when its program took it, else "<general opener> 経由"
};

// Opens a file with its program, else with the desktop's general opener. Throws
// Failure("OpenError") when neither could be started.
Opened shell_open(const std::string& path) {
  const platform::OpenOutcome outcome = platform::open_with_default_program(path, OPEN_WAIT_SECONDS);
  // Codes above 32 mean that a program was started, as with ShellExecute. Anything lower leads to
  // the general opener, whose empty error text means success.
  if (outcome.code > 32) return {outcome.program, ""};
  const std::string error = platform::open_with_file_manager(path);
  if (error.empty()) return {"", std::string(platform::desktop_words().general_opener) + " 経由"};
  throw Failure("OpenError", error + "／ShellExecute の戻り " + std::to_string(outcome.code) +
                                 (outcome.failure.empty() ? "" : "／" + outcome.failure));
}

std::string send_eml(const std::string& subject, const std::string& to, const std::string& cc,
                     const std::string& sender, const std::string& body, const std::vector<StoredImage>& files,
                     const std::filesystem::path& folder) {
  const std::string bytes = eml_bytes(subject, to, cc, sender, body, files, true);
  const std::filesystem::path file = folder / platform::os_path("問合せ.eml");
  const std::string shown = platform::path_text(file.string());
  {
    // The message carries the report and its screenshots: readable by the user only, like the copy.
    std::string problem;
    try {
      // The folder and the file report through the same text, so either problem ends in one
      // FileError that names the path. Nothing is written when the folder could not be made.
      platform::create_private_folders(folder);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (problem.empty() && !platform::write_private_file(file, bytes)) problem = "書き込めません";
    if (!problem.empty()) throw Failure("FileError", "下書きファイルを作れません: " + problem + "（" + shown + "）");
  }
  Opened opened;
  try {
    opened = shell_open(shown);
  } catch (const Failure& e) {
    // The draft stays on disk when it cannot be opened, and its path goes into the failure so that
    // the user can open it by hand.
    throw Failure("OpenError", std::string("下書きを開けません（") + e.what() + "）\n作った下書き: " + shown);
  }
  // The program that took the message; through the general opener, the one it picks for mail.
  const std::string program = !opened.program.empty() ? opened.program : platform::associated_program("message/rfc822");
  return eml_success_text(program, opened.route, shown);
}

// The name is put into a URL unescaped, so characters that would end or divide its host part are
// refused. Colons pass, because IPv6 addresses need them.
bool valid_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return !host.empty();
}

std::string send_smtp(const FeedbackSettings& settings, const std::string& subject, const std::string& to,
                      const std::string& cc, const std::string& sender_setting, const std::string& body,
                      const std::vector<StoredImage>& files) {
  const std::string server(trim(settings.smtp_server));
  if (server.empty()) {
    throw Failure("ConfigError", "SMTP サーバが設定されていません（feedback.ini の smtp_server）");
  }
  if (!valid_host(server)) throw Failure("ConfigError", "SMTP サーバの名前が正しくありません（feedback.ini の smtp_server）");
  const long port = smtp_port(settings.smtp_port);
  const std::string user(trim(settings.smtp_user));
  // The sender falls back from the mail_from setting to the login name and then to the recipients.
  // Of a list, only the first address becomes the envelope sender.
  const std::string sender = !sender_setting.empty() ? sender_setting : !user.empty() ? user : to;
  SmtpJob job;
  job.message = eml_bytes(subject, to, cc, sender, body, files, false);
  const SmtpSecurity security = smtp_security(settings);
  const std::string host = server.find(':') != std::string::npos && server.front() != '[' ? "[" + server + "]" : server;
  job.url = std::string(security == SmtpSecurity::implicit_tls ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
  job.starttls = security == SmtpSecurity::starttls;
  job.user = user;
  job.password = settings.smtp_password;
  const std::vector<std::string> from = addresses_of(sender);
  // With no address found this becomes <>, the empty reverse path of SMTP.
  job.from = "<" + (from.empty() ? std::string() : clean_address(from.front())) + ">";
  // The server delivers by the envelope and not by the headers, so Cc addresses must be listed
  // here too. Duplicates are kept.
  for (const std::string& list : {to, cc}) {
    for (const std::string& a : addresses_of(list)) job.recipients.push_back("<" + clean_address(a) + ">");
  }
  job.ca_file = extra_ca_file();
  job.timeout = net_timeout();
  // The qualified name picks the transfer declared in net.h, not this function of the same name.
  const TransferOutcome out = feedback::send_smtp(job);
  if (out.no_login) throw Failure("AuthError", "サーバがログイン（AUTH）を受け付けていないので送りませんでした");
  if (!out.done) {
    // A transfer's failure text starts with its kind, so it is cut at the first colon and space:
    // what precedes them becomes the Failure's kind, the rest its message.
    const std::size_t colon = out.failure.find(": ");
    throw Failure(out.failure.substr(0, colon), without_secret(out.failure.substr(colon + 2), settings.smtp_password));
  }
  return "メールを送信しました（" + to + "）";
}

}  // namespace

std::string eml_bytes(const std::string& subject, const std::string& to, const std::string& cc,
                      const std::string& sender, const std::string& body, const std::vector<StoredImage>& files,
                      bool unsent) {
  std::string m;
  m += "Subject: " + unstructured(subject) + CRLF;
  if (!sender.empty()) m += "From: " + address_header(sender) + CRLF;
  m += "To: " + address_header(to) + CRLF;
  if (!cc.empty()) m += "Cc: " + address_header(cc) + CRLF;
  if (unsent) {
    // A draft gets its date and id from the mail program that sends it.
    m += std::string("X-Unsent: 1") + CRLF;
  } else {
    // Every message on its way must carry both; servers and spam filters mark mail without them.
    const std::vector<std::string> from = addresses_of(sender);
    m += "Date: " + mail_date() + CRLF;
    m += "Message-ID: " + message_id(from.empty() ? std::string() : from.front()) + CRLF;
  }
  m += std::string("MIME-Version: 1.0") + CRLF;
  // These headers serve both shapes: in a message without attachments they complete the main
  // headers, otherwise they open the first part.
  const std::string text_headers = std::string("Content-Type: text/plain; charset=\"utf-8\"") + CRLF +
                                   "Content-Transfer-Encoding: base64" + CRLF;
  const std::string text_part = base64_lines(crlf_text(body));

  // Images are read before the shape is chosen, because only readable ones count: with none left
  // the message is plain text, even if files were passed. The pointers refer to the caller's
  // vector, which outlives this list.
  std::vector<std::pair<const StoredImage*, std::string>> attachments;
  for (const StoredImage& f : files) {
    // A stored image that can no longer be read is left out of the message.
    if (auto bytes = read_whole(f.path)) attachments.push_back({&f, std::move(*bytes)});
  }
  if (attachments.empty()) {
    m += text_headers + CRLF + text_part;
    return m;
  }
  const std::string b = boundary();
  // The second CR LF is the blank line that ends the main headers.
  m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"" + CRLF + CRLF;
  m += "--" + b + CRLF + text_headers + CRLF + text_part;
  for (const auto& [file, bytes] : attachments) {
    const std::string name = one_line(file->name);
    // Quotes and backslashes would need escaping inside a quoted file name, so such names take the
    // percent-encoded form as well: a"b.png gives utf-8''a%22b.png.
    const bool plain = is_ascii(name) && name.find_first_of("\"\\") == std::string::npos;
    // A delimiter must begin a line. The preceding part ensures this, since its Base64 lines, or
    // the blank line after its headers when it is empty, end in CR LF.
    m += "--" + b + CRLF;
    m += "Content-Type: " + content_type_of(file->mime) + CRLF;
    m += std::string("Content-Transfer-Encoding: base64") + CRLF;
    m += "Content-Disposition: attachment; " + (plain ? "filename=\"" + name + "\"" : "filename*=" + rfc2231(name)) +
         CRLF + CRLF;
    m += base64_lines(bytes);
  }
  m += "--" + b + "--" + CRLF;
  return m;
}

std::vector<std::string> addresses_of(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& item : address_items(list)) {
    const std::size_t lt = item.rfind('<');
    const std::size_t gt = item.rfind('>');
    // The last bracket pair holds the address; an item without a proper pair is taken whole.
    // Nothing checks that the result is a valid address, but an empty one, as from <>, is dropped.
    std::string a = lt != std::string::npos && gt != std::string::npos && gt > lt ? item.substr(lt + 1, gt - lt - 1)
                                                                                  : item;
    a = std::string(trim(a));
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

long smtp_port(const std::string& setting) {
  const std::u32string digits = to_u32(trim(setting));
  if (digits.empty()) return 25;
  long value = 0;
  for (char32_t c : digits) {
    // Digits are read by their Unicode value, so full-width ５８７ builds up 5, 58, 587. Any other
    // character, even a space or a sign, gives up the whole setting for 25.
    const int d = u_charDigitValue(static_cast<UChar32>(c));
    if (d < 0 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return 25;
    value = value * 10 + d;
    // Stopping here keeps the next multiplication by ten within long, however many digits the
    // setting has.
    if (value > 1000000) return 25;
  }
  return value;
}

std::string eml_success_text(const std::string& program, const std::string& route, const std::string& path) {
  return "メールの下書きを開きました" + (program.empty() ? "" : "（" + program + "）") + (route.empty() ? "" : "／" + route) +
         "。内容を確かめて送信してください。／窓が出てこないときは、この下書きを直接開いてください: " + path;
}

ChannelResult send_mail(const FeedbackSettings& settings, const std::string& subject, const std::string& body,
                        const std::vector<StoredImage>& files, const std::filesystem::path& folder,
                        const std::filesystem::path& save_base) {
  // Trimming makes a setting of spaces count as unset. An empty sender is allowed: a draft then
  // has no From line, and send_smtp finds a substitute.
  const std::string to(trim(settings.mail_to));
  if (to.empty()) return {false, "宛先が設定されていません（feedback.ini の mail_to）"};
  const std::string cc(trim(settings.mail_cc));
  const std::string sender(trim(settings.mail_from));
  try {
    // There is no Outlook to drive here: the draft way is the message-file way.
    const std::string code = mail_method(settings);
    if (code == "smtp") return {true, send_smtp(settings, subject, to, cc, sender, body, files)};
    // Every method other than smtp takes the draft way.
    return {true, send_eml(subject, to, cc, sender, body, files, folder.empty() ? save_base : folder)};
  } catch (const Failure& e) {
    // The password is masked over the finished text, so it is also caught where a library's own
    // words repeat it.
    return {false, without_secret("メールを送れません: " + e.with_kind(), settings.smtp_password)};
  } catch (const std::exception& e) {
    return {false, without_secret(std::string("メールを送れません: Error: ") + e.what(), settings.smtp_password)};
  }
}

}  // namespace quarvel::feedback
