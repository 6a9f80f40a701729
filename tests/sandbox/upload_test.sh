#!/bin/bash
# Uploads and upgrades against the running program: every target row stores
# exactly the uploaded bytes; refused uploads store nothing and leave no
# progress entry; a request pipelined after an upload is answered; logos are
# checked and PNG logos converted (png2bmp stub); upgrade archives are listed
# before unpacking, a "../" entry or a failing unpacker runs nothing, a good
# archive's script runs a program it shipped and the reboot stub is called.
# The unpacker stub reads tar files standing in for the RAR archives.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

FILES=$WORK/files
mkdir -p "$FILES" "$WORK/replies"
cat > "$WORK/replies/unrar.sh" <<'EOF'
# unrar stand-in over tar archives: "lb ARCHIVE" bare listing, "x -o+ ARCHIVE DIR".
# GNU tar: busybox's would hide "../" in its listing.
case $1 in
    lb) /bin/tar -tf "$2" ;;
    x)  if /bin/tar -tf "$3" | grep -qx "fail-unpack"; then echo "CRC failed" >&2; exit 3; fi
        /bin/tar -xf "$3" -C "$4" ;;
    *)  exit 1 ;;
esac
EOF
cat > "$WORK/replies/png2bmp.sh" <<'EOF'
# png2bmp stand-in: PNG to a 24-bit bottom-up bitmap.
ffmpeg -nostdin -v error -y -i "$1" -pix_fmt bgr24 "$2" && echo success
EOF

# Test files (made here, shown read-only inside).
head -c 300000 /dev/urandom > "$FILES/firmware.bin"
head -c 70001 /dev/urandom > "$FILES/uImage"
printf 'debug\n' > "$FILES/mtd_debug"
printf 'L' > "$FILES/load"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 -pix_fmt bgr24 -y "$FILES/logo2.bmp"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48 -frames:v 1 -y "$FILES/logo3.png"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=801x600 -frames:v 1 -y "$FILES/logo4.png"
python3 - "$FILES" <<'EOF'
import io, sys, tarfile
d = sys.argv[1]
def archive(name, entries):
    with tarfile.open(f"{d}/{name}", "w") as t:
        for path, text in entries:
            data = text.encode()
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mode = 0o644  # made where files carry no execute bit
            t.addfile(info, io.BytesIO(data))
archive("good.tar", [("uk.txt", "#!/bin/sh\n/tmpbox/kit/hello > /tmpbox/hello.out\n"),
                     ("kit/hello", "#!/bin/sh\necho hello from the archive\n")])
archive("escape.tar", [("uk.txt", "#!/bin/sh\ntouch /tmpbox/escape-ran\n"), ("../escaped", "x\n")])
archive("broken.tar", [("uk.txt", "#!/bin/sh\ntouch /tmpbox/broken-ran\n"), ("fail-unpack", "x\n")])
EOF

if ! sbx_start --ro "$WORK" --replies "$WORK/replies" -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
check "the web server listens (\"http:80\")" wait_until 60 grep -qx "http:80" "$CONSOLE"

LOGIN="user=daviv&pass=daviv"
progress() { sbx curl -s --max-time 10 "http://127.0.0.1/up_progress?id=$1&$LOGIN"; }
# upload ID FORM-FILE [curl options...]: the keep-alive body's length.
upload() {
    local id=$1 form_file=$2; shift 2
    sbx curl -s --max-time 60 -H 'Expect:' -u daviv:daviv "$@" -F "upgrade=@$form_file" \
        "http://127.0.0.1/upgrade.cgi?id=$id" | wc -c
}
test_progress() { [ "$(progress "$1")" = "$2" ]; }
inside_sum() { sbx sh -c "sha256sum < '$1'" 2>/dev/null; }

# Every row: the exact bytes at the target, progress "1".
check "the settings' download copy exists" wait_until 30 sbx test -s /tmpbox/web/duv.ini
sbx cat /tmpbox/web/duv.ini > "$WORK/settings.ini"
n=0
for row in "firmware.bin;filename=C:\\path\\up_2.0.bin:/duv/up.rar" "load:/duv/load" "logo2.bmp:/duv/logo2.bmp" \
           "uImage:/tmpbox/uImage" "mtd_debug:/tmpbox/mtd_debug"; do
    form_file=${row%:*} target=${row##*:} file=${form_file%%;*}
    n=$((n + 1))
    size=$(upload "row$n" "$FILES/$form_file")
    check "row $file: the keep-alive body is 10240 bytes (got $size)" test "$size" = 10240
    check "row $file: progress reaches 1" wait_until 30 test_progress "row$n" 1
    check "row $file: $target holds exactly the uploaded bytes" \
        test "$(sha256sum < "$FILES/$file")" = "$(inside_sum "$target")"
done
# Settings files: uploaded back as they are, Digest login, mode 0600.
size=$(sbx curl -s --max-time 60 --digest -u daviv:daviv -F "upgrade=@$WORK/settings.ini;filename=duv.ini" \
    "http://127.0.0.1/upgrade.cgi?id=ini" | wc -c)
check "duv.ini with a Digest login: 10240 bytes (got $size)" test "$size" = 10240
check "duv.ini: progress reaches 1" wait_until 30 test_progress ini 1
check "duv.ini: exactly the uploaded bytes" test "$(sha256sum < "$WORK/settings.ini")" = "$(inside_sum /duv/duv.ini)"
check "duv.ini: mode 600" test "$(sbx stat -c %a /duv/duv.ini)" = 600

# A body built the way a browser sends it, with a pipelined request behind it.
reply=$(sbx python3 - "$FILES/load" <<'EOF'
import base64, socket, sys
data = open(sys.argv[1], "rb").read() * 1000
b = "----WebKitFormBoundaryx8Hq2Yb3kLp0mZ"
body = (f"--{b}\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"mtd_debug\"\r\n"
        f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{b}--\r\n".encode()
auth = base64.b64encode(b"daviv:daviv").decode()
head = (f"POST /upload?id=browser HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
        f"Content-Length: {len(body)}\r\nAuthorization: Basic {auth}\r\nOrigin: http://127.0.0.1\r\n"
        f"Content-Type: multipart/form-data; boundary={b}\r\nAccept: */*\r\n\r\n").encode()
nxt = b"GET /up_progress?id=browser&user=daviv&pass=daviv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
s = socket.create_connection(("127.0.0.1", 80), timeout=10)
s.sendall(head + body + nxt)
got = b""
first = -1
def complete():
    # The keep-alive reply, then a whole second reply.
    global first
    first = got.find(b"\r\n\r\n") + 4
    rest = got[first + 10240:] if first >= 4 else b""
    end = rest.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = int(rest.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    return len(rest) >= end + 4 + length
while not complete():
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
print(len(got[first:first + 10240].strip(b".")), got[first + 10240:].split(b"\r\n")[0].decode())
EOF
)
check "browser-like upload: 10240 dots, then the pipelined request's answer (got \"$reply\")" \
    test "$reply" = "0 HTTP/1.1 200 OK"
check "browser-like upload: progress reaches 1" wait_until 30 test_progress browser 1
check "browser-like upload: exactly its bytes" \
    test "$(python3 -c "import sys; sys.stdout.buffer.write(open('$FILES/load','rb').read()*1000)" | sha256sum)" = \
         "$(inside_sum /tmpbox/mtd_debug)"

# Refused uploads store nothing and leave no progress entry.
sbx rm -f /duv/load
code=$(sbx curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' -F "upgrade=@$FILES/load" "http://127.0.0.1/u?id=anon")
check "anonymous upload refused (got $code)" test "$code" = 401
code=$(sbx curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' -u daviv:daviv -H 'Origin: http://evil.example' \
    -F "upgrade=@$FILES/load" "http://127.0.0.1/u?id=cross")
check "cross-site upload refused (got $code)" test "$code" = 403
code=$(sbx curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' -u daviv:daviv -F "upgrade=@$FILES/load" \
    "http://127.0.0.1/u?id=bad%3Bid")
check "upload with a bad id refused (got $code)" test "$code" = 400
for id in anon cross; do check "no progress entry for $id" test "$(progress "$id")" = 0; done
check_not "nothing stored by the refused uploads" sbx test -e /duv/load

# Logos: a PNG converted by png2bmp and moved; one of 801 x 600 stays.
upload logo3 "$FILES/logo3.png" > /dev/null
check "PNG logo: progress reaches 1" wait_until 30 test_progress logo3 1
check "PNG logo converted and moved to /duv/logo3.bmp" wait_until 30 sbx test -s /duv/logo3.bmp
bitmap_size() { sbx python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(30); print(d[:2].decode(), *struct.unpack('<iiHH', d[18:30])[0:2], struct.unpack('<H', d[28:30])[0])" "$1"; }
got=$(bitmap_size /duv/logo3.bmp)
check "the moved logo is a 64 x 48 24-bit bitmap (got \"$got\")" test "$got" = "BM 64 48 24"
upload logo4 "$FILES/logo4.png" > /dev/null
check "801 x 600 PNG: progress reaches 1" wait_until 30 test_progress logo4 1
check "801 x 600 PNG: converted" wait_until 30 sbx test -s /tmpbox/logo4.bmp
check_not "801 x 600 PNG: not moved to /duv/" sbx test -e /duv/logo4.bmp

# Upgrades. Modes of the program's own files before.
reboots() { grep -c '^/sbin/reboot\|^reboot' "$STUBS" 2>/dev/null || true; }
sbx sh -c 'cd /tmpbox && for f in *; do [ -f "$f" ] && stat -c "%a %n" "$f"; done' > "$WORK/modes.before"
before=$(reboots)
upload escape "$FILES/escape.tar;filename=uk.rar" > /dev/null
check "archive with a ../ entry: progress -1" wait_until 30 test_progress escape -1
check "archive with a ../ entry: refused with a line" grep -q 'upgrade archive refused: entry "../escaped"' "$CONSOLE"
check_not "archive with a ../ entry: nothing written outside /tmpbox" sbx test -e /escaped
check_not "archive with a ../ entry: its script never ran" sbx test -e /tmpbox/escape-ran
check_not "archive with a ../ entry: not unpacked" grep -q "unrar x -o+" "$STUBS"
upload broken "$FILES/broken.tar;filename=uk.rar" > /dev/null
check "failing unpacker: progress -1" wait_until 30 test_progress broken -1
check "failing unpacker: its status printed" grep -q "^ret == [1-9]" "$CONSOLE"
check_not "failing unpacker: no script" sbx test -e /tmpbox/broken-ran
check "no reboot after refused upgrades" test "$(reboots)" = "$before"

upload good "$FILES/good.tar;filename=uk.rar" > /dev/null
check "good archive: listed first" wait_until 30 file_has_in_order "$STUBS" \
    "/duv/unrar lb /tmpbox/uk.rar" "/duv/unrar x -o+ /tmpbox/uk.rar /tmpbox/"
check "good archive: its script ran a program it shipped" wait_until 30 sbx grep -qx "hello from the archive" /tmpbox/hello.out
rebooted() { [ "$(reboots)" -gt "$before" ]; }
check "good archive: the reboot stub was called" wait_until 30 rebooted
check "good archive: its program made executable" test "$(sbx stat -c %a /tmpbox/kit/hello)" = 755
sbx sh -c 'cd /tmpbox && for f in *; do [ -f "$f" ] && stat -c "%a %n" "$f"; done' > "$WORK/modes.after"
changed=$(join -j 2 <(sort -k2 "$WORK/modes.before") <(sort -k2 "$WORK/modes.after") | awk '$2 != $3 && $1 != "uk.txt" && $1 != "uk.rar"')
check "other files under /tmpbox keep their modes ${changed:+($changed)}" test -z "$changed"
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
