// Names, captions and the sentences of every reason code.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "checks/Engine.h"

namespace checks {

namespace {

// One row for each item: its key, its group and its title in both languages. The functions below
// read rows by the number of the ItemId, so a row carries no id of its own.
struct ItemText {
  // The name of the item that does not depend on language. A "dependency" result also names the
  // item it waited for by this key, so a changed key must be changed wherever such results are
  // made.
  const char* key;
  // The section the item belongs to. Rows of one group are not all side by side: the SPF row, for
  // example, comes after the Recv rows.
  Group group;
  // UTF-8 text, shown when the language is Chinese.
  const char* zh;
  // Shown for every language value other than Chinese, since the code compares with that one
  // alone.
  const char* en;
};

// The order must be that of the ItemId enumerators: ItemKey, GroupOf and ItemTitle use the
// enumerator's number as index and check no bounds. A row put in the wrong place gives items each
// other's titles without an error, and an enumerator without a row would read past the end. Add a
// new item at the same position in both.
const ItemText kItems[] = {
    {"dns.reverse", Group::Dns, "DNS - IP反向解析", "DNS - reverse resolution"},
    {"dns.mx", Group::Dns, "DNS - MX记录检测", "DNS - MX records"},
    {"smtp.resolve", Group::Smtp, "SMTP - 主机解析", "SMTP - host resolution"},
    {"smtp.connect", Group::Smtp, "SMTP - 连接测试", "SMTP - connection"},
    {"smtp.auth", Group::Smtp, "SMTP - 认证测试", "SMTP - authentication"},
    {"smtp.reverse", Group::Smtp, "SMTP - IP反向验证", "SMTP - reverse check of the IP address"},
    {"smtp.security", Group::Smtp, "SMTP - 安全检测", "SMTP - security check"},
    {"pop3.resolve", Group::Pop3, "POP3 - 主机解析", "POP3 - host resolution"},
    {"pop3.connect", Group::Pop3, "POP3 - 连接测试", "POP3 - connection"},
    {"send.internal", Group::Send, "向内网发送邮件", "Sending to the internal network"},
    {"send.external", Group::Send, "向外网发送邮件", "Sending to outside"},
    {"recv.internal", Group::Recv, "接收来自内网邮件", "Receiving from the internal network"},
    {"recv.external", Group::Recv, "接收来自外网邮件", "Receiving from outside"},
    {"dns.spf", Group::Dns, "DNS - SPF记录", "DNS - SPF record"},
    {"dns.dmarc", Group::Dns, "DNS - DMARC记录", "DNS - DMARC record"},
    {"dns.blocklist", Group::Dns, "DNS - 黑名单检测", "DNS - blocklists"},
    {"send.auth", Group::Send, "向外网发送邮件 - 认证结果（SPF、DKIM、DMARC）",
     "Sending to outside - authentication (SPF, DKIM, DMARC)"},
    {"send.path", Group::Send, "向外网发送邮件 - 发送路径", "Sending to outside - the sending path"},
    {"smtp.tls", Group::Smtp, "SMTP - TLS质量", "SMTP - TLS quality"},
    {"dns.mta_sts", Group::Dns, "DNS - MTA-STS策略", "DNS - MTA-STS policy"},
    {"dns.tls_rpt", Group::Dns, "DNS - TLS-RPT记录", "DNS - TLS-RPT record"},
    {"smtp.ipv6", Group::Smtp, "SMTP - IPv6可达性", "SMTP - IPv6 reachability"},
    {"dns.dnssec", Group::Dns, "DNS - DNSSEC", "DNS - DNSSEC"},
    {"dns.dane", Group::Dns, "DNS - DANE（TLSA）", "DNS - DANE (TLSA)"},
};

// The sentences for one reason code: what was found, and what to do about it. All four texts are
// patterns for Fill, so the places in them have to agree with the args that the checks put into
// the result, by number and by meaning. When a check changes the order of its args, both languages
// must follow.
struct ReasonText {
  // Compared exactly and with regard to case. It should occur once in the table, because the
  // search stops at the first row that has it.
  const char* code;
  // The two sentences may use the args in a different order, as places are numbered: "send.ok"
  // begins with {1} in both languages although {0} is the recipient.
  const char* zh;
  const char* en;
  // Empty where there is nothing to do, as in the rows for passes, and for "auth.no_tls", whose
  // advice comes from the TLS failure behind it. A row must still spell out the empty strings: a
  // field left out would be a null pointer, and Fill reads its pattern without a test.
  const char* adviceZh;
  // Long texts are written as several literals that the compiler joins. A comma lost between two
  // fields joins them as well, and shifts the fields after it without an error.
  const char* adviceEn;
};

// {0}, {1}, ... stand for the result's args.
const ReasonText kReasons[] = {
    // Passes
    {"mx.ok", "域 {0} 的 MX 记录：{1}。", "The domain {0} has MX records: {1}.", "", ""},
    {"ptr.ok", "反向解析正确：{0}。", "Reverse resolution is consistent: {0}.", "", ""},
    {"host.ok", "{0} 解析为 {1}。", "{0} resolves to {1}.", "", ""},
    {"smtp.connect.ok", "{0} 的端口 {2}（{3}）在 {1} 毫秒内应答了问候和 EHLO。",
     "{0} answered the greeting and EHLO on port {2} ({3}) in {1} ms.", "", ""},
    {"auth.ok", "账户 {0} 在加密连接上通过了 {1}（端口 {2}，{3}）的认证。",
     "The account {0} logged in to {1} (port {2}, {3}) over an encrypted connection.", "", ""},
    {"security.ok", "{0} 以加密连接提供服务，证书有效至 {1}；每个 MX 主机（{2}）都支持 STARTTLS、证书有效，并拒绝为未认证的发件人转发邮件。",
     "{0} speaks TLS with a certificate valid until {1}; every MX host ({2}) offers STARTTLS with a valid certificate "
     "and refuses to relay for unauthenticated senders.",
     "", ""},
    {"pop3.ok", "{0}（端口 {2}，{3}）：账户 {1} 在加密连接上登录成功。",
     "{0} (port {2}, {3}): the account {1} logged in over an encrypted connection.", "", ""},
    {"send.ok", "{1} 接受了发往 {0} 的测试邮件。", "{1} accepted the test message to {0}.", "", ""},
    {"arrived", "测试邮件在 {1} 秒后到达 {0}。", "The test message reached {0} after {1} s.", "", ""},
    // Warnings
    {"mx.implicit", "域 {0} 没有 MX 记录，邮件将投递到该域自身的地址（隐式 MX）。",
     "The domain {0} has no MX record; mail goes to the domain's own address (the implicit MX).",
     "请添加 MX 记录，例如：{0}. IN MX 10 mail.{0}.", "Publish an MX record, for example: {0}. IN MX 10 mail.{0}."},
    {"mx.cname", "MX 记录指向别名 {0}（CNAME 指向 {1}），RFC 5321 不允许这样做。",
     "The MX record names {0}, an alias (CNAME to {1}); RFC 5321 does not allow it.",
     "请让 MX 记录直接指向 {1}。", "Let the MX record name {1} directly."},
    {"mx.dead_backup", "备用 MX 主机 {0} 的 {1} 端口无法连接。",
     "The backup MX host(s) {0} accept no connection on port {1}.",
     "请修复或删除这些 MX 记录；无法连接的备用 MX 只会延迟投递。",
     "Repair these hosts or remove their MX records; a dead backup only delays delivery."},
    {"mx.dead_primary", "首选 MX 主机 {0} 无法连接，邮件目前只能经由备用主机 {1} 投递。",
     "The preferred MX host {0} accepts no connection; mail now reaches the domain only through {1}.",
     "请尽快修复 {0}。", "Repair {0} soon."},
    {"recv.greylisted", "{0} 两次都暂时拒绝了来自外部的测试邮件（灰名单？）：{1}",
     "{0} refused the test message from outside for the time being, twice (greylisting?): {1}",
     "如使用灰名单，此警告可以忽略；否则请检查服务器日志。",
     "If the server greylists, this warning may be ignored; otherwise look at its log."},
    {"submission.port25", "{0} 在 587 和 465 端口都不提供邮件提交服务，只能使用 25 端口。",
     "{0} offers mail submission on neither port 587 nor 465, only on port 25.",
     "请在 587 端口（STARTTLS 后认证）或 465 端口（隐式 TLS）提供提交服务（RFC 8314）；25 端口留给其他邮件服务器投递。"
     "Postfix：在 master.cf 中启用 submission 和 smtps 服务。",
     "Offer submission on port 587 (STARTTLS before AUTH) or 465 (implicit TLS), RFC 8314; leave port 25 to other "
     "mail servers delivering to you. Postfix: enable the submission and smtps services in master.cf."},
    {"tls.expiring", "{0} 的证书将于 {1} 到期（剩余 {2} 天）。", "The certificate of {0} ends on {1} ({2} days left).",
     "请在到期前更新 {0} 的证书（例如 certbot renew --cert-name {0}），然后重新加载邮件服务器（postfix reload）。",
     "Renew the certificate of {0} before it ends (for example certbot renew --cert-name {0}), then reload the mail "
     "server (postfix reload)."},
    // Failures
    {"dependency", "未执行：所依赖的检测项“{0}”未通过。", "Not run: the item \"{0}\" it depends on did not pass.",
     "请先解决该项的问题。", "Solve that item's problem first."},
    {"deadline", "检测总时间已用完，此项未完成。", "The run's time ran out before this item finished.",
     "请稍后重新检测。", "Run the check again later."},
    {"config.missing", "服务未配置 {0}。", "The service has no {0} configured.", "请联系服务管理员。",
     "Ask the service's administrator."},
    {"dns.timeout", "查询 {0} 时 DNS 服务器没有及时应答。", "The DNS server did not answer in time for {0}.",
     "请检查域名的权威 DNS 服务器是否正常工作。", "Check that the domain's authoritative DNS servers work."},
    {"dns.error", "查询 {0} 失败：{1}。", "The lookup of {0} failed: {1}.",
     "请检查域名的 DNS 配置。", "Check the domain's DNS configuration."},
    {"mx.none", "域 {0} 没有 MX 记录。", "The domain {0} has no MX record.",
     "请为该域添加指向邮件服务器的 MX 记录，例如：{0}. IN MX 10 mail.{0}.（mail.{0} 需有 A/AAAA 记录）。",
     "Add an MX record naming the domain's mail server, for example: {0}. IN MX 10 mail.{0}. (with A/AAAA records "
     "for mail.{0})."},
    {"mx.nxdomain", "域 {0} 不存在（NXDOMAIN）。", "The domain {0} does not exist (NXDOMAIN).",
     "请检查域名是否拼写正确、是否已注册并委派。", "Check the name's spelling, its registration and its delegation."},
    {"mx.literal", "MX 记录的目标 {0} 是 IP 地址而不是主机名，其他邮件服务器不会投递到那里。",
     "The MX record's target {0} is an address, not a host name; other mail servers will not deliver there.",
     "请让 MX 记录指向一个有 A/AAAA 记录的主机名，例如 mail.域名。",
     "Let the MX record name a host that has A/AAAA records, such as mail.<domain>."},
    {"mx.all_dead", "所有 MX 主机（{0}）的 {1} 端口都无法连接，该域收不到邮件。",
     "No MX host ({0}) accepts a connection on port {1}: the domain receives no mail.",
     "请检查邮件服务器是否运行，以及防火墙是否放行 25 端口。",
     "Check that the mail servers run and that the firewall lets port 25 in."},
    {"mx.null", "域 {0} 声明不接收邮件（空 MX 记录）。", "The domain {0} declares that it accepts no mail (null MX).",
     "如需接收邮件，请把空 MX 换成真实的 MX 记录，例如：{0}. IN MX 10 mail.{0}.",
     "Replace the null MX with a real MX record if the domain is to receive mail, for example: {0}. IN MX 10 "
     "mail.{0}."},
    {"mx.unresolved", "MX 记录中的主机无法解析：{0}。", "Mail exchangers that do not resolve: {0}.",
     "请为这些主机添加 A 或 AAAA 记录，或修正 MX 记录。",
     "Give these hosts A or AAAA records, or correct the MX records."},
    {"host.unresolved", "主机 {0} 无法解析。", "The host {0} does not resolve.",
     "请检查主机名是否正确，并为其添加 A 或 AAAA 记录，例如：{0}. IN A 服务器的公网地址。",
     "Check the host name and give it an A or AAAA record, for example: {0}. IN A <the server's public address>."},
    {"ptr.none", "地址 {0} 没有反向解析（PTR）记录。", "The address {0} has no reverse (PTR) record.",
     "请让地址的提供者为其设置指向邮件服务器名称的 PTR 记录：{r0}. IN PTR 邮件服务器的主机名。",
     "Ask the address's provider for a PTR record naming the mail server: {r0}. IN PTR <the mail server's host "
     "name>."},
    {"ptr.mismatch", "地址 {0} 反向解析为 {1}，但该名称没有解析回 {0}。",
     "The address {0} reverses to {1}, but that name does not resolve back to {0}.",
     "请使 PTR 记录中的名称正向解析到同一地址：{1}. IN {t0} {0}",
     "Make the name in the PTR record resolve to the same address: {1}. IN {t0} {0}"},
    {"target.loopback", "{0} 解析为回环地址 {1}，出于安全原因不予连接。",
     "{0} resolves to the loopback address {1}; the check does not connect there.",
     "请使用公网可达的主机名。", "Give a host name that resolves to a public address."},
    {"target.private", "{0} 解析为内网地址 {1}，出于安全原因不予连接。",
     "{0} resolves to the private address {1}; the check does not connect there.",
     "请使用公网可达的主机名。", "Give a host name that resolves to a public address."},
    {"target.link_local", "{0} 解析为链路本地地址 {1}，出于安全原因不予连接。",
     "{0} resolves to the link-local address {1}; the check does not connect there.",
     "请使用公网可达的主机名。", "Give a host name that resolves to a public address."},
    {"target.multicast", "{0} 解析为组播地址 {1}，不予连接。",
     "{0} resolves to the multicast address {1}; the check does not connect there.",
     "请使用公网可达的主机名。", "Give a host name that resolves to a public address."},
    {"target.reserved", "{0} 解析为保留地址 {1}，不予连接。",
     "{0} resolves to the reserved address {1}; the check does not connect there.",
     "请使用公网可达的主机名。", "Give a host name that resolves to a public address."},
    {"target.own", "{0} 解析为检测服务器自身的地址 {1}，不予连接。",
     "{0} resolves to {1}, an address of the checking server itself; the check does not connect there.",
     "请使用您的邮件服务器的主机名。", "Give the host name of your own mail server."},
    {"target.unvetted", "连接 {0} 时出现了未经检查的地址，已拒绝。",
     "A connection to {0} went to an address that was not vetted; it was refused.", "请重新检测。",
     "Run the check again."},
    {"connect.failed", "无法连接到 {0} 的 {1} 端口：{2}。", "Could not connect to {0} on port {1}: {2}.",
     "请检查服务器是否运行，以及防火墙是否开放该端口。",
     "Check that the server runs and that its firewall lets the port through."},
    {"connect.timeout", "连接 {0} 在 {1} 秒内没有建立。", "No connection to {0} within {1} s.",
     "请检查服务器及其网络是否可达。", "Check that the server and its network can be reached."},
    {"connect.closed", "{0} 意外关闭了连接。", "{0} closed the connection unexpectedly.",
     "请查看邮件服务器的日志。", "Look at the mail server's log."},
    {"reply.timeout", "{0} 在 {1} 秒内没有应答（等待 {2} 的回复）。",
     "{0} did not answer within {1} s (waiting for the reply to {2}).",
     "请检查邮件服务器是否过载或被阻塞。", "Check whether the mail server is overloaded or stuck."},
    {"reply.too_long", "{0} 的应答超过了 {1} 字节的上限，连接已中断。",
     "{0} sent a reply longer than the limit of {1} bytes; the connection was cut.",
     "请检查邮件服务器是否工作正常。", "Check that the mail server works properly."},
    {"tls.not_offered", "{0} 不支持加密连接（STARTTLS/STLS）。",
     "{0} offers no encrypted connection (STARTTLS/STLS).",
     "请在服务器上启用 STARTTLS 并配置证书（Postfix：smtpd_tls_security_level = may，smtpd_tls_cert_file = "
     "/etc/ssl/{0}.pem，smtpd_tls_key_file = /etc/ssl/{0}.key，证书须包含 {0}）。",
     "Enable STARTTLS on the server with a certificate (Postfix: smtpd_tls_security_level = may, "
     "smtpd_tls_cert_file = /etc/ssl/{0}.pem, smtpd_tls_key_file = /etc/ssl/{0}.key, the certificate naming {0})."},
    {"tls.failed", "与 {0} 建立加密连接失败：{1}。",
     "The encrypted connection to {0} failed: {1}.",
     "请检查服务器的 TLS 配置。", "Check the server's TLS configuration."},
    {"tls.expired", "{0} 的证书已过期。", "The certificate of {0} has expired.",
     "请更新证书。", "Renew the certificate."},
    {"tls.not_yet_valid", "{0} 的证书尚未生效。", "The certificate of {0} is not valid yet.",
     "请检查证书和服务器的时间。", "Check the certificate and the server's clock."},
    {"tls.untrusted", "{0} 的证书不受信任：{1}。",
     "The certificate of {0} is not trusted: {1}.",
     "请使用由受信任的证书机构签发的证书，并发送完整的证书链。",
     "Use a certificate from a trusted authority and send the whole chain."},
    {"tls.name_mismatch", "{0} 的证书不包含该主机名。",
     "The certificate of {0} does not name that host.",
     "请使用包含该主机名的证书（subjectAltName 中有 DNS:{0}）。",
     "Use a certificate that names the host (DNS:{0} in its subjectAltName)."},
    {"tls.invalid", "{0} 的证书无效：{1}。", "The certificate of {0} is not valid: {1}.",
     "请检查证书。", "Check the certificate."},
    {"auth.no_tls", "没有与 {0} 建立可信的加密连接，因此没有发送密码。",
     "No trusted encrypted connection to {0} was made, so the password was not sent.", "", ""},
    {"auth.not_offered", "{0} 在加密连接上没有提供认证（AUTH）。", "{0} offers no authentication (AUTH) over the encrypted connection.",
     "请在服务器上启用 SMTP 认证（Postfix：smtpd_sasl_auth_enable = yes，smtpd_tls_auth_only = yes，"
     "smtpd_sasl_type = dovecot，smtpd_sasl_path = private/auth）。",
     "Enable SMTP authentication on the server (Postfix: smtpd_sasl_auth_enable = yes, smtpd_tls_auth_only = yes, "
     "smtpd_sasl_type = dovecot, smtpd_sasl_path = private/auth)."},
    {"auth.denied", "{0} 拒绝了测试账户的登录：{1}", "{0} refused the test account's login: {1}",
     "请检查测试账户和密码是否正确。", "Check the test account and its password."},
    {"relay.open", "{0} 接受了未认证发件人发往外部的收件人（{1}），是开放转发。未发送任何邮件。",
     "{0} accepted an outside recipient from an unauthenticated sender ({1}): it is an open relay. No message was "
     "sent.",
     "请只允许认证用户转发邮件（Postfix：smtpd_relay_restrictions = permit_mynetworks, permit_sasl_authenticated, "
     "reject_unauth_destination，mynetworks 只含本机），以免服务器被用来发送垃圾邮件。",
     "Let only authenticated users relay (Postfix: smtpd_relay_restrictions = permit_mynetworks, "
     "permit_sasl_authenticated, reject_unauth_destination, with mynetworks only the host itself), or the server "
     "will be used to send spam."},
    {"relay.inconclusive", "无法判断 {0} 是否拒绝转发：对 {1} 的应答是“{2}”（临时拒绝或拒绝了发件人，而不是拒绝转发）。",
     "Whether {0} refuses to relay could not be told: {1} was answered \"{2}\" (a temporary refusal or a refused "
     "sender, not a refusal to relay).",
     "如使用灰名单或限制了发件人，此警告可以忽略；否则请检查服务器对未认证发件人的限制。",
     "If the server greylists or restricts senders this warning may be ignored; otherwise check its rules for "
     "unauthenticated senders."},
    {"server.rejected", "{0} 拒绝了 {1}：{2}", "{0} refused {1}: {2}", "请查看邮件服务器的日志。",
     "Look at the mail server's log."},
    {"not_arrived", "测试邮件在 {1} 秒内没有到达 {0}。", "The test message did not reach {0} within {1} s.",
     "请检查邮件的投递路径和服务器的队列。", "Check the delivery path and the server's mail queue."},
    // TLS quality
    {"tls.quality_ok", "{0} 只接受 TLS 1.2/1.3 和良好或足够的加密套件。",
     "{0} accept only TLS 1.2/1.3 and good or sufficient cipher suites.", "", ""},
    {"tls.no_modern", "{0} 不支持 TLS 1.2 或 1.3。", "{0} offers neither TLS 1.2 nor TLS 1.3.",
     "请升级邮件服务器的 TLS 库并启用 TLS 1.2 和 1.3。", "Upgrade the mail server's TLS library and enable TLS 1.2 and 1.3."},
    {"tls.old_versions", "{0} 仍接受过时的协议：{1}。", "{0} still accepts outdated protocols: {1}.",
     "请停用 TLS 1.0 和 1.1（Postfix：smtpd_tls_protocols = >=TLSv1.2，smtpd_tls_mandatory_protocols = >=TLSv1.2）。",
     "Turn off TLS 1.0 and 1.1 (Postfix: smtpd_tls_protocols = >=TLSv1.2, smtpd_tls_mandatory_protocols = "
     ">=TLSv1.2)."},
    {"tls.cipher_insufficient", "{0} 接受不安全的加密套件 {1}。", "{0} accepts the insufficient cipher suite {1}.",
     "请只保留 ECDHE 与 AES-GCM 或 ChaCha20 的套件（Postfix：tls_medium_cipherlist = ECDHE+AESGCM:ECDHE+CHACHA20，"
     "smtpd_tls_exclude_ciphers = aNULL, eNULL, RC4, DES, 3DES, MD5）。",
     "Keep only ECDHE with AES-GCM or ChaCha20 (Postfix: tls_medium_cipherlist = ECDHE+AESGCM:ECDHE+CHACHA20, "
     "smtpd_tls_exclude_ciphers = aNULL, eNULL, RC4, DES, 3DES, MD5)."},
    {"tls.cipher_phase_out", "{0} 接受应逐步淘汰的加密套件 {1}（RSA 密钥交换或 3DES）。",
     "{0} accepts the cipher suite {1}, which is to be phased out (RSA key exchange or 3DES).",
     "请去掉 RSA 密钥交换和 3DES 套件（Postfix：smtpd_tls_exclude_ciphers = kRSA, 3DES）。",
     "Drop RSA key exchange and 3DES suites (Postfix: smtpd_tls_exclude_ciphers = kRSA, 3DES)."},
    // MTA-STS, TLS-RPT, IPv6
    {"sts.ok", "{0} 以 enforce 模式发布 MTA-STS（id {1}）；{2} 的策略覆盖所有 MX 主机（{3}），max_age {4} 秒。",
     "{0} publishes MTA-STS in enforce mode (id {1}); the policy at {2} covers every MX host ({3}), max_age {4} s.",
     "", ""},
    {"sts.none", "域 {0} 没有发布 MTA-STS（_mta-sts.{0} 没有 TXT 记录），发信方无法得知必须使用有效证书的 TLS。",
     "The domain {0} publishes no MTA-STS (no TXT record at _mta-sts.{0}); senders cannot know that they must use "
     "TLS with a valid certificate.",
     "请发布 _mta-sts.{0}. IN TXT \"v=STSv1; id=20240101\"，并在 https://mta-sts.{0}/.well-known/mta-sts.txt "
     "（有效证书，text/plain）提供策略：version: STSv1、mode: enforce、每个 MX 一行 mx:、max_age: 604800（RFC 8461）。",
     "Publish _mta-sts.{0}. IN TXT \"v=STSv1; id=20240101\" and serve the policy at "
     "https://mta-sts.{0}/.well-known/mta-sts.txt (a valid certificate, text/plain): version: STSv1, mode: enforce, "
     "one mx: line per MX host, max_age: 604800 (RFC 8461)."},
    {"sts.record_invalid", "{0} 的 MTA-STS 记录无效：{1}。", "The MTA-STS record at {0} is not valid: {1}.",
     "请只保留一条记录，形如：_mta-sts.{2}. IN TXT \"v=STSv1; id=20240101\"（id 为 1 到 32 个字母或数字，策略更改时更新）。",
     "Keep one record of the form _mta-sts.{2}. IN TXT \"v=STSv1; id=20240101\" (id: 1 to 32 letters and digits, "
     "changed with every change of the policy)."},
    {"sts.unreachable", "已发布 MTA-STS 记录，但无法从 {1} 取得策略：{2}。",
     "An MTA-STS record is published, but the policy could not be fetched from {1}: {2}.",
     "请让 {0} 在 443 端口以 HTTPS 提供该策略，或在停用 MTA-STS 时先发布 mode: none 的策略再删除记录。",
     "Serve the policy over HTTPS on port 443 of {0}, or, to retire MTA-STS, publish a policy with mode: none "
     "before removing the record."},
    {"sts.certificate", "策略主机 {0} 的证书无效，{1} 不可用：{2}。",
     "The policy host {0} presented a certificate that is not valid for it, so {1} cannot be used: {2}.",
     "请为 {0} 使用受信任机构签发、包含该名称且未过期的证书，并发送完整的证书链。",
     "Give {0} a certificate from a trusted authority that names it and has not expired, and send the whole chain."},
    {"sts.too_large", "{0} 的应答超过 {1} 字节，不是 MTA-STS 策略。",
     "The reply from {0} is longer than {1} bytes; it is no MTA-STS policy.",
     "请在该地址只提供几行的策略文件。", "Serve only the policy file of a few lines at that address."},
    {"sts.http_status", "{0} 的应答是“{1}”{2}，而不是 200 OK；发信方不跟随重定向。",
     "{0} answered \"{1}\"{2} instead of 200 OK; senders follow no redirect.",
     "请直接在该地址以 200 OK 提供策略文件（RFC 8461 3.3）。",
     "Serve the policy file at that very address with 200 OK (RFC 8461 3.3)."},
    {"sts.content_type", "{0} 以媒体类型 {1} 提供策略，而不是 text/plain。",
     "{0} serves the policy as {1}, not as text/plain.",
     "请以 Content-Type: text/plain 提供策略文件。", "Serve the policy file with Content-Type: text/plain."},
    {"sts.policy_invalid", "{0} 的 MTA-STS 策略无效：{1}。", "The MTA-STS policy at {0} is not valid: {1}.",
     "请按 RFC 8461 3.2 书写策略，每行一个字段：version: STSv1、mode: enforce、mx: mail.{2}、max_age: 604800。",
     "Write the policy as RFC 8461 3.2 says, one field a line: version: STSv1, mode: enforce, mx: mail.{2}, "
     "max_age: 604800."},
    {"sts.mx_uncovered", "{0} 的策略没有覆盖 MX 主机 {1}（策略中的 mx：{2}）；执行策略的发信方不会投递到那里。",
     "The policy at {0} does not cover the MX host(s) {1} (its mx patterns: {2}); senders that enforce it will not "
     "deliver there.",
     "请为每个 MX 主机在策略中加一行 mx:（通配符 *.域名 只匹配最左边的一级），并更新 _mta-sts 记录的 id。",
     "Add an mx: line for every MX host to the policy (a wildcard *.domain matches one leftmost label only) and change "
     "the id of the _mta-sts record."},
    {"sts.mode_none", "{0} 的 MTA-STS 策略（{1}）是 mode: none，已停用。",
     "The MTA-STS policy of {0} ({1}) has mode: none: it is withdrawn.",
     "如要保护投递，请改为 mode: enforce。", "Move to mode: enforce to protect delivery."},
    {"sts.testing", "{0} 的 MTA-STS 策略（{1}）处于 testing 模式：发信方只报告问题，不拒绝不安全的投递。",
     "The MTA-STS policy of {0} ({1}) is in testing mode: senders report problems but do not refuse unsafe delivery.",
     "看过 TLS 报告后，请改为 mode: enforce 并更新 _mta-sts 记录的 id。",
     "Once the TLS reports look right, move to mode: enforce and change the id of the _mta-sts record."},
    {"tlsrpt.ok", "{0} 发布了 TLS 报告地址：{1}。", "{0} publishes where TLS reports go: {1}.", "", ""},
    {"tlsrpt.none", "域 {0} 没有 TLS-RPT 记录（_smtp._tls.{0}），收不到发信方的 TLS 失败报告。",
     "The domain {0} has no TLS-RPT record (_smtp._tls.{0}); senders cannot report TLS failures to it.",
     "请发布：_smtp._tls.{0}. IN TXT \"v=TLSRPTv1; rua=mailto:tlsrpt@{0}\"（RFC 8460）。",
     "Publish: _smtp._tls.{0}. IN TXT \"v=TLSRPTv1; rua=mailto:tlsrpt@{0}\" (RFC 8460)."},
    {"tlsrpt.invalid", "{0} 的 TLS-RPT 记录无效：{1}。", "The TLS-RPT record at {0} is not valid: {1}.",
     "请只保留一条记录，形如：_smtp._tls.{2}. IN TXT \"v=TLSRPTv1; rua=mailto:tlsrpt@{2}\"（rua 为 mailto: 或 https: 地址，以逗号分隔）。",
     "Keep one record of the form _smtp._tls.{2}. IN TXT \"v=TLSRPTv1; rua=mailto:tlsrpt@{2}\" (rua: mailto: or "
     "https: addresses, separated by commas)."},
    {"ipv6.ok", "每个 MX 主机都有 IPv6 地址，并在 25 端口应答：{0}。",
     "Every MX host has IPv6 addresses that answer SMTP on port 25: {0}.", "", ""},
    {"ipv6.none", "MX 主机 {0} 没有 IPv6（AAAA）地址，只使用 IPv6 的发信方无法投递。",
     "The MX host(s) {0} have no IPv6 (AAAA) address; senders on IPv6 only cannot deliver.",
     "请为这些主机配置 IPv6 地址，发布 AAAA 记录，并让邮件服务器在该地址监听 25 端口（Postfix：inet_protocols = all）。",
     "Give these hosts IPv6 addresses, publish AAAA records, and let the mail server listen on port 25 there "
     "(Postfix: inet_protocols = all)."},
    {"ipv6.no_smtp", "MX 主机 {0} 的 IPv6 地址 {1} 在 {2} 端口没有以 220 问候应答：{3}。",
     "The MX host {0} does not greet with 220 on port {2} of its IPv6 address {1}: {3}.",
     "请让邮件服务器在该 IPv6 地址上监听（Postfix：inet_protocols = all）并检查防火墙，或删除该 AAAA 记录。",
     "Let the mail server listen on that IPv6 address (Postfix: inet_protocols = all) and check the firewall, or "
     "remove the AAAA record."},
    // DNSSEC and DANE
    {"dnssec.ok", "{0} 已签名并通过 DNSSEC 验证：{1}。", "{0} is signed and validates (DNSSEC): {1}.", "", ""},
    {"dnssec.unsigned", "区域 {0} 没有签名（DNSSEC），其中的记录可以被伪造（{1}）。",
     "The zone {0} is not signed (DNSSEC): its records can be forged ({1}).",
     "请为该区域签名并在上级区域发布 DS 记录（大多数 DNS 服务商都提供此功能）。",
     "Sign the zone and publish its DS record in the parent zone (most DNS providers offer it)."},
    {"dnssec.bogus", "区域 {0} 的 DNSSEC 验证失败，验证解析器会拒绝其应答：{1}",
     "DNSSEC validation fails for the zone {0}; validating resolvers refuse its answers: {1}",
     "请重新签名该区域（签名过期？），并确认上级区域的 DS 记录与当前密钥一致。",
     "Sign the zone again (have its signatures expired?) and make sure the DS record in the parent matches the "
     "current key."},
    {"dnssec.error", "无法验证 {0}：{1}", "{0} could not be validated: {1}",
     "请检查所配置的解析器和信任锚文件。", "Check the configured resolver and the trust anchor file."},
    {"dane.ok", "每个 MX 主机提供的证书链都与其经 DNSSEC 验证的 TLSA 记录相符：{0}。",
     "The certificate chain of every MX host matches its DNSSEC-validated TLSA records: {0}.", "", ""},
    {"dane.none", "MX 主机没有发布 TLSA 记录，未启用 DANE（可选）。",
     "No MX host publishes TLSA records: DANE is not in use (optional).", "", ""},
    {"dane.single", "{0} 只发布了一条 TLSA 记录，更换密钥或证书时 DANE 发信方将无法投递。",
     "{0} publishes only one TLSA record: when its key or certificate changes, DANE senders cannot deliver.",
     "请同时发布下一把密钥的记录，或再加一条签发 CA 的 DANE-TA 记录（2 1 1），见 RFC 7671 8.1。",
     "Publish a record for the next key as well, or add a DANE-TA record (2 1 1) for the issuing CA (RFC 7671 8.1)."},
    {"dane.mismatch", "{0} 提供的证书链与其 TLSA 记录不符（{1}），DANE 发信方不会向它投递。",
     "The certificate chain {0} presents matches none of its TLSA records ({1}); DANE senders will not deliver to it.",
     "请按当前证书更新 TLSA 记录，例如 3 1 1 加上公钥的 SHA-256。",
     "Update the TLSA records for the current certificate, for example 3 1 1 with the SHA-256 of its public key."},
    {"dane.insecure", "{0} 的 TLSA 记录位于未签名的区域，不能使用（DANE 需要 DNSSEC）。",
     "The TLSA records of {0} are in an unsigned zone and cannot be used (DANE needs DNSSEC).",
     "请为该区域签名，或删除这些 TLSA 记录。", "Sign the zone, or remove these TLSA records."},
    {"dane.mx_unsigned", "域 {0} 的 MX 记录没有签名，发信方不会使用 {1} 的 TLSA 记录（RFC 7672 2.2.1）。",
     "The MX records of {0} are not signed, so senders do not use the TLSA records of {1} (RFC 7672 2.2.1).",
     "请为 {0} 的区域签名；TLSA 记录只有在已签名的 MX 记录之后才有效。",
     "Sign the zone of {0}: TLSA records count only behind a signed MX record."},
    {"dane.bogus", "{0} 的 TLSA 记录无法通过 DNSSEC 验证，DANE 发信方会暂缓投递：{1}",
     "The TLSA records of {0} fail DNSSEC validation; DANE senders hold mail back: {1}",
     "请修复该区域的签名。", "Repair the zone's signatures."},
    {"dane.unusable", "{0} 的 TLSA 记录没有一条可用于 SMTP（只有用途 2 和 3 可用，RFC 7672）：{1}",
     "None of the TLSA records of {0} can be used for SMTP (only usages 2 and 3 count, RFC 7672): {1}",
     "请发布 3 1 1 或 2 1 1 记录。", "Publish a 3 1 1 or 2 1 1 record."},
    // Mail authentication
    {"spf.ok", "域 {0} 的 SPF 记录有效且严格：{1}", "The SPF record of {0} is valid and strict: {1}", "", ""},
    {"spf.none", "域 {0} 没有 SPF 记录，大型邮箱服务商会拒收或把它的邮件放进垃圾箱。",
     "The domain {0} has no SPF record; the large mailbox providers refuse its mail or file it as spam.",
     "请发布 SPF 记录，例如：{0}. IN TXT \"v=spf1 mx -all\"（列出所有发信服务器）。",
     "Publish an SPF record, for example: {0}. IN TXT \"v=spf1 mx -all\" (naming every server that sends its mail)."},
    {"spf.many", "域 {0} 有多条 SPF 记录（{1}），接收方按 permerror 处理。",
     "The domain {0} has more than one SPF record ({1}); receivers treat that as permerror.",
     "请把它们合并为一条，例如：{0}. IN TXT \"v=spf1 mx -all\"（列出所有发信服务器）。",
     "Merge them into one record, for example: {0}. IN TXT \"v=spf1 mx -all\" (naming every server that sends its "
     "mail)."},
    {"spf.error", "域 {0} 的 SPF 记录无法求值：{1}。", "The SPF record of {0} cannot be evaluated: {1}.",
     "请修正记录；include 和 redirect 等查询合计不得超过 10 次（RFC 7208 4.6.4）。",
     "Correct the record; its include, redirect and other lookups may not exceed 10 (RFC 7208 4.6.4)."},
    {"spf.open", "域 {0} 的 SPF 记录以 +all 结尾，任何人都可以冒用该域发信：{1}",
     "The SPF record of {0} ends in +all: anyone may send as the domain: {1}",
     "请改为以 -all 或 ~all 结尾，例如：{0}. IN TXT \"v=spf1 mx -all\"。",
     "End it in -all or ~all instead, for example: {0}. IN TXT \"v=spf1 mx -all\"."},
    {"spf.weak", "域 {0} 的 SPF 记录不以 -all 或 ~all 结尾，对冒用者没有约束：{1}",
     "The SPF record of {0} does not end in -all or ~all, so it binds no forger: {1}",
     "请以 -all（或 ~all）结尾，例如：{0}. IN TXT \"v=spf1 mx -all\"。",
     "End it in -all (or ~all), for example: {0}. IN TXT \"v=spf1 mx -all\"."},
    {"dmarc.ok", "{0} 发布了 DMARC 策略 p={1}，报告发往 {2}。", "{0} publishes the DMARC policy p={1}, reports to {2}.", "",
     ""},
    {"dmarc.none", "域 {0} 没有 DMARC 记录。", "The domain {0} has no DMARC record.",
     "请发布 DMARC 记录，例如：_dmarc.{0}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{0}\"。",
     "Publish a DMARC record, for example: _dmarc.{0}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{0}\"."},
    {"dmarc.invalid", "{0} 的 DMARC 记录无效：{1}。", "The DMARC record at {0} is not valid: {1}.",
     "请修正记录，例如：_dmarc.{2}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{2}\"。",
     "Correct it, for example: _dmarc.{2}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{2}\"."},
    {"dmarc.weak", "{0} 的 DMARC 策略是 p=none，只监测不拦截。", "The DMARC policy at {0} is p=none: it watches but stops nothing.",
     "看过报告后请改为 p=quarantine 或 p=reject：_dmarc.{1}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{1}\"。",
     "Once the reports look right, move to p=quarantine or p=reject: _dmarc.{1}. IN TXT \"v=DMARC1; p=quarantine; "
     "rua=mailto:postmaster@{1}\"."},
    {"dmarc.partial", "{0} 的 DMARC 策略只作用于 {1}% 的邮件（p={2}）。", "The DMARC policy at {0} applies to only {1}% of mail (p={2}).",
     "请去掉 pct= 或设为 100，例如：{0}. IN TXT \"v=DMARC1; p={2}; pct=100\"（保留原有的 rua= 等标签）。",
     "Remove pct= or set it to 100, for example: {0}. IN TXT \"v=DMARC1; p={2}; pct=100\" (keeping its rua= and "
     "other tags)."},
    {"blocklist.ok", "地址 {0} 不在黑名单 {1} 中。", "The addresses {0} are in none of the blocklists {1}.", "", ""},
    {"blocklist.listed", "地址 {0} 被列入黑名单 {1}：{2}", "The address {0} is listed in {1}: {2}",
     "请查明原因（被入侵的账户、开放转发），修复后按该黑名单的流程申请移除。",
     "Find out why (a compromised account, an open relay), fix it, then ask the list to remove the address."},
    {"blocklist.refused", "黑名单 {0} 没有为本服务作答（{1}），结果不确定。",
     "The blocklist {0} did not serve this service's query ({1}); the result is unknown.",
     "请服务管理员改用自己的解析器或该黑名单的付费接口。",
     "Ask the service's administrator to use a resolver of their own or the list's paid access."},
    {"mailauth.ok", "从 {0} 发出的测试邮件通过了 SPF、DKIM（{2}）和 DMARC（{1}）检查。",
     "The test message sent from {0} passed SPF, DKIM ({2}) and DMARC ({1}).", "", ""},
    {"mailauth.no_received", "到达 {0} 的测试邮件没有可读的 Received 记录。",
     "The test message that reached {0} carries no Received line to read.", "请联系服务管理员。",
     "Ask the service's administrator."},
    {"mailauth.spf_fail", "测试邮件从 {0} 发出，而 {1} 的 SPF 记录排除了该地址（{2}）。",
     "The test message left from {0}, which the SPF record of {1} excludes ({2}).",
     "请把该地址加入 SPF 记录，例如：{1}. IN TXT \"v=spf1 ip4:{0} mx -all\"。",
     "Add that address to the SPF record, for example: {1}. IN TXT \"v=spf1 ip4:{0} mx -all\"."},
    {"mailauth.spf_error", "测试邮件的 SPF 检查（{0}）得到 {1}：{2}。", "The SPF check of the test message ({0}) gave {1}: {2}.",
     "请修正 {0} 的 SPF 记录，例如：{0}. IN TXT \"v=spf1 mx -all\"（列出所有发信服务器）。",
     "Correct the SPF record of {0}, for example: {0}. IN TXT \"v=spf1 mx -all\" (naming every server that sends "
     "its mail)."},
    {"mailauth.spf_weak", "测试邮件从 {0} 发出，{1} 的 SPF 结果是 {2}，而不是 pass。",
     "The test message left from {0}; the SPF result for {1} is {2}, not pass.",
     "请在 SPF 记录中明确列出该地址，例如：{1}. IN TXT \"v=spf1 ip4:{0} mx -all\"。",
     "Name that address in the SPF record, for example: {1}. IN TXT \"v=spf1 ip4:{0} mx -all\"."},
    {"mailauth.dkim_fail", "测试邮件的 DKIM 签名（d={0}, s={1}）没有通过验证：{2}。",
     "The DKIM signature of the test message (d={0}, s={1}) does not verify: {2}.",
     "请检查 {1}._domainkey.{0} 的公钥是否与签名私钥匹配，以及签名后邮件是否被改动。",
     "Check that the key at {1}._domainkey.{0} matches the signing key, and that nothing changes the message after "
     "signing."},
    {"mailauth.dkim_short", "测试邮件的 DKIM 密钥（d={0}, s={1}）只有 {2} 位，接收方不再接受。",
     "The DKIM key of the test message (d={0}, s={1}) has only {2} bits; receivers no longer accept it.",
     "请换用 2048 位 RSA 密钥（opendkim-genkey -b 2048 -s 新选择器 -d {0}）。",
     "Move to a 2048-bit RSA key (opendkim-genkey -b 2048 -s newselector -d {0})."},
    {"mailauth.dkim_weak", "测试邮件的 DKIM 密钥（d={0}, s={1}）只有 {2} 位，建议 2048 位。",
     "The DKIM key of the test message (d={0}, s={1}) has {2} bits; 2048 are recommended.",
     "请换用 2048 位 RSA 密钥（opendkim-genkey -b 2048 -s 新选择器 -d {0}）。",
     "Move to a 2048-bit RSA key (opendkim-genkey -b 2048 -s newselector -d {0})."},
    {"mailauth.dkim_none", "测试邮件没有 DKIM 签名（{0}）。", "The test message carries no DKIM signature ({0}).",
     "请让发信服务器签名（例如 OpenDKIM 作为 Postfix 的 milter），并发布公钥：选择器._domainkey.{0} IN TXT \"v=DKIM1; k=rsa; p=...\"。",
     "Have the sending server sign (for example OpenDKIM as a milter of Postfix) and publish the key: "
     "selector._domainkey.{0} IN TXT \"v=DKIM1; k=rsa; p=...\"."},
    {"mailauth.dmarc_fail", "测试邮件没有通过 {0} 的 DMARC 检查：SPF 和 DKIM 都没有与发件人域对齐地通过；接收方将按 {1} 处理。",
     "The test message fails DMARC for {0}: neither SPF nor DKIM passed aligned with the From: domain; receivers "
     "will apply {1}.",
     "请让 DKIM 以 d={0} 签名，或让 SPF 对信封发件人域 {0} 通过。",
     "Sign with DKIM as d={0}, or let SPF pass for the envelope sender's domain {0}."},
    {"mailauth.dmarc_none", "{0} 没有 DMARC 策略，测试邮件没有 DMARC 结果。",
     "{0} has no DMARC policy, so the test message has no DMARC result.",
     "请发布 DMARC 记录：_dmarc.{0}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{0}\"。",
     "Publish a DMARC record: _dmarc.{0}. IN TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@{0}\"."},
    {"path.ok", "测试邮件从 {0}（{1}）经 {2} 加密送达。", "The test message came from {0} ({1}) over {2}.", "", ""},
    {"path.no_ptr", "发信地址 {0} 没有反向解析（PTR）记录。", "The sending address {0} has no reverse (PTR) record.",
     "请让该地址的提供商设置 PTR 记录，指向发信服务器的主机名：{r0}. IN PTR 发信服务器的主机名。",
     "Have the address's provider set a PTR record naming the sending server's host: {r0}. IN PTR <the sending "
     "server's host name>."},
    {"path.ptr_mismatch", "发信地址 {0} 的反向解析名 {1} 不能正向解析回该地址。",
     "The reverse names of the sending address {0} ({1}) do not resolve back to it.",
     "请让 PTR 名称的 A/AAAA 记录指向 {0}：{1}. IN {t0} {0}",
     "Give the PTR name an A/AAAA record of {0}: {1}. IN {t0} {0}"},
    {"path.helo_mismatch", "发信服务器以 {0} 自称（HELO），但该名称不是 {1} 的名称。",
     "The sending server called itself {0} (HELO), which is not a name of {1}.",
     "请把发信服务器的 HELO 名称设为其 PTR 名称（Postfix：smtp_helo_name / myhostname）。",
     "Set the sending server's HELO name to its PTR name (Postfix: smtp_helo_name / myhostname)."},
    {"path.no_tls", "测试邮件从 {0} 以明文送达，没有使用 TLS。", "The test message came from {0} in plain text, without TLS.",
     "请让发信服务器在对方提供时使用 STARTTLS（Postfix：smtp_tls_security_level = may）。",
     "Let the sending server use STARTTLS where offered (Postfix: smtp_tls_security_level = may)."},
    {"path.old_tls", "测试邮件从 {0} 经过时的 {1} 送达。", "The test message came from {0} over the outdated {1}.",
     "请在发信服务器上启用 TLS 1.2 或 1.3。", "Enable TLS 1.2 or 1.3 on the sending server."},
    {"input.empty", "测试信息“{0}”为空，未进行任何检测。", "The particular {0} is empty; nothing was checked.",
     "请填写该项后重新申请。", "Fill it in and apply again."},
    {"input.name", "测试信息“{0}”不是有效的主机名或域名，未进行任何检测。",
     "The particular {0} is not a valid host or domain name; nothing was checked.",
     "请只使用字母、数字、连字符和点（中文域名可直接填写）。",
     "Use letters, digits, hyphens and dots only (an internationalised name may be typed as it is)."},
    {"input.address", "测试信息“{0}”不是有效的邮件地址，未进行任何检测。",
     "The particular {0} is not a valid mail address; nothing was checked.",
     "请填写形如 user@example.com 的地址，不含空格、尖括号或控制字符。",
     "Give an address of the form user@example.com, without spaces, angle brackets or control characters."},
    {"input.foreign_account", "测试账户不属于所检测的邮件域或其子域，未进行任何检测。",
     "The test account is not in the mail domain or one of its subdomains; nothing was checked.",
     "请使用本域的测试账户。", "Use a test account of the domain being checked."},
    {"input.control", "测试信息“{0}”含有控制字符，未进行任何检测。",
     "The particular {0} contains control characters; nothing was checked.", "请去掉其中的换行等控制字符。",
     "Remove line breaks and other control characters from it."},
    {"transfer.error", "与 {0} 通信失败：{1}", "The exchange with {0} failed: {1}", "请查看邮件服务器的日志。",
     "Look at the mail server's log."},
};

// Looks a code up from the first row on. The pointer returned is into the static table, so it
// stays good for the whole run and nobody has to free it.
const ReasonText* FindReason(const std::string& code) {
  // A linear search is enough for a table of this size, and it lets the rows stay sorted by
  // subject instead of by code.
  for (const auto& r : kReasons) {
    // A std::string compared with a C string, so the characters are compared and not the pointers.
    if (code == r.code) return &r;
  }
  // Null means an unknown code, and the callers choose what to show then: Reason gives the code
  // itself, Advice gives nothing.
  return nullptr;
}

// The reverse-DNS name of an address (RFC 1035 3.5, RFC 3596 2.5), "" for
// anything else; and the record type that holds it.
std::string ReverseName(const std::string& address) {
  // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6, highest
  // byte first.
  unsigned char b[16];
  std::string out;
  // The two forms cannot be confused, since an IPv6 address has colons and dotted IPv4 text has
  // none.
  if (inet_pton(AF_INET, address.c_str(), b) == 1) {
    for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
    return out + "in-addr.arpa.";
  }
  // Host names and empty text end here. The empty result tells Fill to show the arg as it stands.
  if (inet_pton(AF_INET6, address.c_str(), b) != 1) return "";
  // Lower-case digits, indexed by a value from 0 to 15.
  static const char hex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    // The low half goes first, as the whole order is reversed: the byte 0xb8 gives "8.b.", not
    // "b.8.".
    out += hex[b[i] & 15];
    out += '.';
    // b[i] is unsigned, so the shift leaves a value from 0 to 15 and the index stays within hex.
    out += hex[b[i] >> 4];
    out += '.';
  }
  // The closing dot makes the name absolute. Fill cuts it off again, because the patterns write a
  // dot of their own after the place.
  return out + "ip6.arpa.";
}

// Tells the families apart by the colon alone and does not parse. Text that is no address, and
// empty text too, gives "A".
std::string AddressRecordType(const std::string& address) {
  return address.find(':') == std::string::npos ? "A" : "AAAA";
}

// Builds a sentence in one pass over the pattern, replacing places by args. Three kinds of places
// exist: {N} for the arg itself, {rN} for its reverse name and {tN} for its record type. N is a
// single digit, so a pattern can reach the args 0 to 9 and no more. An arg that the result lacks
// becomes empty text instead of an error.
std::string Fill(const char* pattern, const ItemResult& r, Language lang) {
  // Args are appended here and are not scanned again, so braces in a server's reply, such as
  // "{1}", come out as plain text.
  std::string out;
  // The pattern must not be null. The tests below look at the characters ahead from left to right
  // and stop at the first that does not fit, so at the end of the pattern they do not read beyond
  // the closing zero.
  for (const char* c = pattern; *c; ++c) {
    // {rN}: the reverse name of arg N (without the closing dot: records add it);
    // {tN}: A or AAAA for arg N.
    if (*c == '{' && (c[1] == 'r' || c[1] == 't') && c[2] >= '0' && c[2] <= '9' && c[3] == '}') {
      // The condition above has made sure that this is a digit, so the result lies between 0 and
      // 9.
      size_t i = static_cast<size_t>(c[2] - '0');
      // With a missing arg {rN} becomes empty and {tN} becomes "A", the type for text without a
      // colon.
      std::string arg = i < r.args.size() ? r.args[i] : "";
      if (c[1] == 't') {
        out += AddressRecordType(arg);
      } else {
        std::string name = ReverseName(arg);
        // The empty test must come first: for an arg that is no address, size() - 1 would wrap
        // around.
        out += name.empty() ? arg : name.substr(0, name.size() - 1);
      }
      // Moves to the closing brace; the loop's own step then passes it. A place of this kind has
      // four characters.
      c += 3;
      // The character has been dealt with, so the tests for a plain place below are skipped.
      continue;
    }
    // Anything in braces that does not fit this form exactly is copied as it stands, one character
    // at a time, so "{12}" would appear literally in the sentence.
    if (*c == '{' && c[1] >= '0' && c[1] <= '9' && c[2] == '}') {
      size_t i = static_cast<size_t>(c[1] - '0');
      // A copy, because a dependency's key may be replaced by a title below while the result stays
      // as it is.
      std::string arg = i < r.args.size() ? r.args[i] : "";
      // The arg of a "dependency" result is an item key such as "dns.mx", which readers should see
      // as that item's title in their own language: "DNS - MX records" in English.
      if (r.code == "dependency") {
        // A key that no row has is left alone and appears as it is. The loop needs no break after
        // a match, as no title in the table is equal to a key.
        for (const auto& it : kItems) {
          if (arg == it.key) arg = lang == Language::Chinese ? it.zh : it.en;
        }
      }
      out += arg;
      // Two steps here and one by the loop, for the three characters of "{N}".
      c += 2;
    } else {
      // Bytes are copied unchanged, so the several bytes of a Chinese character pass through one
      // by one and stay in order.
      out += *c;
    }
  }
  return out;
}

}  // namespace

// Gives the name for use by programs, the same in each language. The pointer is to a literal and
// may be kept. The id must be one of the enumerators that have a row.
const char* ItemKey(ItemId id) { return kItems[static_cast<int>(id)].key; }

// Short fixed names for the groups, each also the first part of the item keys in that group: "dns"
// and "dns.mx". GroupTitle is its counterpart for readers.
const char* GroupKey(Group g) {
  // There is no default case, so compilers that warn about switches over enumerations can point
  // out a group that was added but not handled here.
  switch (g) {
    case Group::Dns: return "dns";
    case Group::Smtp: return "smtp";
    case Group::Pop3: return "pop3";
    case Group::Send: return "send";
    case Group::Recv: return "recv";
  }
  // Reached only with a value that is none of the cases above. The empty string keeps callers from
  // getting a null pointer.
  return "";
}

// The verdict as a fixed word for programs. NotRun is written "not_run" here with an underscore,
// while VerdictTitle writes "not run" for readers; code that compares verdicts should use this
// form.
const char* VerdictKey(Verdict v) {
  switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Warning: return "warning";
    case Verdict::Fail: return "fail";
    case Verdict::NotRun: return "not_run";
  }
  // As in GroupKey, a value outside the cases gives empty text and not null.
  return "";
}

// Takes the group from the table and not from the key's prefix, so the two have to be kept in
// agreement by hand when a row is added.
Group GroupOf(ItemId id) { return kItems[static_cast<int>(id)].group; }

// Returns the caption as a string of its own. Fill shows the same titles when it names the item
// that another one depends on, so a changed title changes there too.
std::string ItemTitle(ItemId id, Language lang) {
  // A reference into the static table, with no copy of the row.
  const auto& t = kItems[static_cast<int>(id)];
  return lang == Language::Chinese ? t.zh : t.en;
}

// Headings for the groups in the reader's language. They are written in the function and not in a
// table, so a new group needs a case here as well as in GroupKey.
std::string GroupTitle(Group g, Language lang) {
  // Worked out once, so that each case merely picks one of its two literals; both are UTF-8.
  bool zh = lang == Language::Chinese;
  switch (g) {
    case Group::Dns: return zh ? "DNS 服务检测" : "DNS service";
    case Group::Smtp: return zh ? "SMTP服务检测" : "SMTP service";
    case Group::Pop3: return zh ? "POP3服务检测" : "POP3 service";
    case Group::Send: return zh ? "发送流程检测" : "Sending";
    case Group::Recv: return zh ? "接收流程检测" : "Receiving";
  }
  // A value that is no enumerator gets an empty heading.
  return "";
}

// The verdict as shown to people, in their language. Changing these words does not affect the keys
// that VerdictKey gives.
std::string VerdictTitle(Verdict v, Language lang) {
  bool zh = lang == Language::Chinese;
  switch (v) {
    case Verdict::Pass: return zh ? "通过" : "pass";
    case Verdict::Warning: return zh ? "警告" : "warning";
    case Verdict::Fail: return zh ? "失败" : "fail";
    case Verdict::NotRun: return zh ? "未执行" : "not run";
  }
  // Reached when the value matches none of the four verdicts above.
  return "";
}

namespace {

// "auth.no_tls" carries the TLS failure as args {host, tls code, its args...}.
ItemResult Cause(const ItemResult& r) {
  // Starts from a copy, so that the verdict is carried over; Advice tests it again when it is
  // called with the result made here.
  ItemResult c = r;
  // Args {"mail.example.com", "tls.failed", "handshake"} become the code "tls.failed" with the
  // args {"mail.example.com", "handshake"}. If the second arg is absent the code is empty, which
  // matches no row and so gives no sentence.
  c.code = r.args.size() > 1 ? r.args[1] : "";
  // Emptied and then filled from r, which is a separate object, so nothing that is still needed
  // gets lost.
  c.args.clear();
  // The host stays arg 0, because the patterns of the tls.* codes expect it there. An empty entry
  // takes its place if it is missing, so that the args after it keep their numbers.
  c.args.push_back(r.args.empty() ? "" : r.args[0]);
  // The args from index 2 on move down by one, which puts the error text where "{1}" of the tls.*
  // patterns looks for it.
  for (size_t i = 2; i < r.args.size(); ++i) c.args.push_back(r.args[i]);
  // The new result has one arg less whenever there were any. So even a cause that named
  // "auth.no_tls" again would run out of args, and the recursion in Reason and Advice comes to an
  // end.
  return c;
}

}  // namespace

// Finds the row for the code and fills the sentence in the language asked for. It does not look at
// the verdict, so passes, warnings and failures all get their sentence this way.
std::string Reason(const ItemResult& r, Language lang) {
  // This code needs two sentences: first why TLS failed, then that the password was therefore held
  // back. For a failed handshake in English this gives "The encrypted connection to ... failed:
  // ..." followed by "No trusted encrypted connection to ... was made, so the password was not
  // sent."
  if (r.code == "auth.no_tls") {
    // Used below without a test for null, so the row "auth.no_tls" must stay in the table.
    const ReasonText* t = FindReason(r.code);
    // English sentences need a space between them. Chinese ones do not, as their full stop is a
    // wide character that brings its own spacing.
    return Reason(Cause(r), lang) + (lang == Language::Chinese ? "" : " ") +
           Fill(lang == Language::Chinese ? t->zh : t->en, r, lang);
  }
  const ReasonText* t = FindReason(r.code);
  // An unknown code is shown as it is, so that a result whose sentence is missing can still be
  // traced. HasReasonText lets such gaps be found beforehand.
  if (!t) return r.code;
  // Places are filled from r itself, so the args must be in the order that this row expects.
  return Fill(lang == Language::Chinese ? t->zh : t->en, r, lang);
}

// Gives the sentence on what to do, or empty text when there is none; callers have to expect the
// latter. It goes through the same steps as Reason, with the other two columns of the table.
std::string Advice(const ItemResult& r, Language lang) {
  // A passed item needs no advice, whatever its row says. Warnings, failures and items that were
  // not run go on, the last because "dependency" has advice of its own.
  if (r.verdict == Verdict::Pass) return "";
  // The remedy lies in the TLS failure, so its advice is given: for an expired certificate that is
  // to renew it. The verdict is copied along, so the test above has the same outcome on the second
  // call.
  if (r.code == "auth.no_tls") return Advice(Cause(r), lang);
  const ReasonText* t = FindReason(r.code);
  // Unlike Reason this does not fall back to the code, since a bare code is no advice.
  if (!t) return "";
  // A row may have empty advice even for a result that did not pass; Fill then returns an empty
  // string.
  return Fill(lang == Language::Chinese ? t->adviceZh : t->adviceEn, r, lang);
}

// Every code the engine produces has both sentences (checked by the tests).
bool HasReasonText(const std::string& code) { return FindReason(code) != nullptr; }

}  // namespace checks
