#pragma once
// The columns every back-end reads a service and a run by, in this order.

namespace server {

inline constexpr const char* kServiceColumns =
    "id, status, domain, smtp, pop3, test_user, test_pass_sealed, email, qq, msn, phone, linkman,"
    " created_at, updated_at, last_monitor";

inline constexpr const char* kRunColumns =
    "id, service_id, kind, groups, state, queued_at, started_at, finished_at, verdict, error, mail_status,"
    " attempts, mail_state, mail_attempts, mail_next_at, mail_to, owner, lease_until";

}  // namespace server
