// Multipart uploads of the web server: receive progress, the keep-alive
// reply, and the hand-over of the uploaded file to the background writer.
// The server's upload handler (http_service::set_upload_handler) calls
// upload_step with the connection's session.
#pragma once

class http_session;

// Every arrival while the upload's request comes in (progress, keep-alive
// bytes; at its end the file goes to the writer and the upload state is
// reset).
void upload_step(http_session& session);
// The complete request's file to the writer; false when refused.
bool save_upload(http_session& session);
// The upload's only reply: a fixed header and exactly 10240 "." bytes, one
// per arrival while at least 32 remain, the rest when `final`.
void upload_keep_alive(http_session& session, bool final);
