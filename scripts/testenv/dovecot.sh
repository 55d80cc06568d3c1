#!/usr/bin/env bash
# Writes a throwaway Dovecot (IMAP only) into DIR: a test CA and a server certificate for
# 127.0.0.1/localhost, users from a passwd-file, Maildir storage, special-use mailboxes,
# a plain port (STARTTLS offered, plaintext login allowed) and an implicit-TLS port.
# Usage: dovecot.sh [--max-mail-size BYTES [--advertise-limit]] [--no-special-use] [--oauth2 INTROSPECTION_URL CA_FILE] [--separator SEP] [--drafts NAME] [--prefix PREFIX] DIR PLAIN_PORT TLS_PORT [USER:PASSWORD[:EXTRA] ...]
# --max-mail-size makes the server refuse to store (APPEND) a message over BYTES, as a provider's
# per-message limit does; with --advertise-limit it also names the limit in its capabilities
# (APPENDLIMIT=BYTES).
# --separator sets the hierarchy separator the server reports ("/" by default; "." as servers
# with dotted folder names have it). --drafts names the mailbox that carries \Drafts ("Drafts"
# by default), as a server whose drafts mailbox was renamed lists it. --prefix puts the user's
# mailboxes below PREFIX (NAMESPACE answers it as the personal prefix), as servers that keep
# every folder below the inbox do ("INBOX." with the separator "."); a mailbox outside it, at
# the top, is refused.
# With --oauth2, XOAUTH2 and OAUTHBEARER tokens are checked by POSTing them to the
# introspection URL (HTTPS trusted through CA_FILE); the answer's "email" names the user.
# With --no-special-use the users start with INBOX alone and no mailbox carries a special-use
# attribute, as on servers that predate them.
# Then run: dovecot -F -c DIR/dovecot.conf   (stop it with SIGTERM)
set -euo pipefail

OAUTH2_URL=""
OAUTH2_CA=""
SPECIAL_USE=yes
MAX_MAIL_SIZE=""
ADVERTISE_LIMIT=no
if [ "${1:-}" = "--max-mail-size" ]; then
  MAX_MAIL_SIZE=$2
  shift 2
  if [ "${1:-}" = "--advertise-limit" ]; then
    ADVERTISE_LIMIT=yes
    shift
  fi
fi
if [ "${1:-}" = "--no-special-use" ]; then
  SPECIAL_USE=no
  shift
fi
if [ "${1:-}" = "--oauth2" ]; then
  OAUTH2_URL=$2
  OAUTH2_CA=$3
  shift 3
fi
SEPARATOR="/"
if [ "${1:-}" = "--separator" ]; then
  SEPARATOR=$2
  shift 2
fi
DRAFTS="Drafts"
if [ "${1:-}" = "--drafts" ]; then
  DRAFTS=$2
  shift 2
fi
PREFIX=""
if [ "${1:-}" = "--prefix" ]; then
  PREFIX=$2
  shift 2
fi

if [ $# -lt 3 ]; then
  echo "usage: $0 DIR PLAIN_PORT TLS_PORT [USER:PASSWORD ...]" >&2
  exit 2
fi
DIR=$(realpath "$1")
PLAIN_PORT=$2
TLS_PORT=$3
shift 3
USERS=("$@")
if [ ${#USERS[@]} -eq 0 ]; then USERS=("alice:alice-secret" "bob:bob-secret"); fi

mkdir -p "$DIR"/{run,state,mail,tls}
# Dovecot's mail processes run as "mail" and its login processes as "dovenull": they must be
# able to pass through the folder (not list it) and own the mail store.
chmod 0711 "$DIR"
chown mail:mail "$DIR/mail"
chmod 0700 "$DIR/mail"

# Test CA and a server certificate it signs.
TLS=$DIR/tls
if [ ! -f "$TLS/server.crt" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrune Test CA" \
    -keyout "$TLS/ca.key" -out "$TLS/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$TLS/server.key" -out "$TLS/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$TLS/ext.cnf"
  openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.crt" -CAkey "$TLS/ca.key" -CAcreateserial \
    -days 2 -extfile "$TLS/ext.cnf" -out "$TLS/server.crt" 2>/dev/null
  chmod 0644 "$TLS/ca.crt" "$TLS/server.crt"
  chmod 0600 "$TLS/server.key" "$TLS/ca.key"
fi

: > "$DIR/passwd"
for u in "${USERS[@]}"; do
  # USER:PASSWORD or USER:PASSWORD:EXTRA, EXTRA being passwd-file extra fields such as
  # "userdb_imap_capability=IMAP4rev1 IDLE" (a server without MOVE for that user).
  name=${u%%:*}
  rest=${u#*:}
  pass=${rest%%:*}
  extra=""
  if [ "$rest" != "$pass" ]; then extra=${rest#*:}; fi
  printf '%s:{PLAIN}%s::::::%s\n' "$name" "$pass" "$extra" >> "$DIR/passwd"
done
chown dovecot "$DIR/passwd"
chmod 0600 "$DIR/passwd"

cat > "$DIR/dovecot.conf" <<CONF
base_dir = $DIR/run
state_dir = $DIR/state
instance_name = kez-test-$PLAIN_PORT
log_path = $DIR/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$TLS/server.crt
ssl_key = <$TLS/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
# Failed logins answer at once; tests try wrong passwords on purpose.
auth_failure_delay = 0
auth_mechanisms = plain login xoauth2
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 1
mail_uid = mail
mail_gid = mail
mail_location = maildir:$DIR/mail/%u
mail_max_userip_connections = 200
# A throwaway server: no fsync per delivered message, so seeding hundreds of messages takes seconds.
mail_fsync = never
imap_idle_notify_interval = 2 mins
mailbox_idle_check_interval = 1 secs
login_trusted_networks =
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $DIR/passwd
}
$(if [ -n "$OAUTH2_URL" ]; then printf 'passdb {\n  driver = oauth2\n  args = %s\n}\n' "$DIR/oauth2.conf.ext"; fi)
userdb {
  driver = static
  args = uid=mail gid=mail home=$DIR/mail/%u
}
namespace inbox {
  inbox = yes
  separator = $SEPARATOR
$(if [ -n "$PREFIX" ]; then printf '  prefix = %s\n' "$PREFIX"; fi)
$(if [ "$SPECIAL_USE" = yes ]; then printf '  mailbox "%s" {\n    auto = subscribe\n    special_use = \\Drafts\n  }\n' "$DRAFTS"; cat <<'MAILBOXES'
  mailbox Sent {
    auto = subscribe
    special_use = \Sent
  }
  mailbox Trash {
    auto = subscribe
    special_use = \Trash
  }
  mailbox Junk {
    auto = subscribe
    special_use = \Junk
  }
  mailbox Archive {
    auto = subscribe
    special_use = \Archive
  }
MAILBOXES
fi)
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $PLAIN_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $TLS_PORT
    ssl = yes
  }
  process_min_avail = 0
}
service imap {
  process_limit = 256
}
service auth {
  unix_listener auth-userdb {
    mode = 0666
  }
}
CONF
if [ -n "$MAX_MAIL_SIZE" ]; then
  cat >> "$DIR/dovecot.conf" <<QUOTA
mail_plugins = \$mail_plugins quota
protocol imap {
  mail_plugins = \$mail_plugins imap_quota
}
plugin {
  quota = maildir:User quota
  quota_max_mail_size = $MAX_MAIL_SIZE
}
QUOTA
  if [ "$ADVERTISE_LIMIT" = yes ]; then echo "imap_capability = +APPENDLIMIT=$MAX_MAIL_SIZE" >> "$DIR/dovecot.conf"; fi
fi
if [ -n "$OAUTH2_URL" ]; then
  # The auth process runs as an unprivileged user: it reads its own copy of the CA.
  cp "$OAUTH2_CA" "$TLS/oauth2-ca.crt"
  chmod 0644 "$TLS/oauth2-ca.crt"
  cat > "$DIR/oauth2.conf.ext" <<OAUTH
introspection_mode = post
introspection_url = $OAUTH2_URL
username_attribute = email
active_attribute = active
active_value = true
tls_ca_cert_file = $TLS/oauth2-ca.crt
OAUTH
  chmod 0644 "$DIR/oauth2.conf.ext"
fi
echo "$DIR/dovecot.conf"
