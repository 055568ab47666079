<?php
/**
 * The CRM side of zez_iredid's incoming-call notifications.
 *
 * The daemon hands a user's pending notification, the file
 *     <profiles>user<ID>/tmp/incoming_call
 * to the first poll of that user that takes it, and deletes it. <profiles> is
 * the CRM's `profiles` setting exactly as configured (the daemon adds no '/').
 *
 * This writer puts the whole notification under a temporary name in the same
 * directory and then renames it into place, so a poll sees either no file or
 * the complete one, never a part. A notification not yet taken is replaced by
 * a newer one: the agent's screen shows the latest call. An empty file means
 * "not ready": the daemon leaves it alone and answers nothing, so this
 * writer never leaves one.
 *
 * Usage:
 *     require_once 'cti_notify.php';
 *     cti_notify($profilesDir, '17', cti_call_payload(['caller' => '+15550100']));
 */

/**
 * The payload the example agent page understands: one call of the page's
 * ctiIncomingCall() with a JSON object. A page that loads the notification as
 * a script runs it; a page that fetches it reads the JSON between the
 * parentheses. Both get the same bytes.
 */
function cti_call_payload(array $call): string
{
    $flags = JSON_HEX_TAG | JSON_HEX_AMP | JSON_HEX_APOS | JSON_HEX_QUOT
        | JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR;
    return 'ctiIncomingCall(' . json_encode((object)$call, $flags) . ');';
}

/**
 * Puts $payload in place as user $userId's notification.
 *
 * Throws InvalidArgumentException for a user id that could lead out of the
 * profiles directory or that no poll can name, and for a payload the daemon
 * could not hand over whole (empty, or holding a zero byte, which ends the
 * text it sends). Returns false when the file system refuses (a PHP warning
 * says why), true once the notification is in place.
 */
function cti_notify(string $profilesDir, string $userId, string $payload): bool
{
    // '/' would leave the user's directory; '&' ends the id in a poll, and a
    // zero byte ends it in a path: such an id can never be polled.
    if ($userId === '' || strpbrk($userId, "/&\0") !== false) {
        throw new InvalidArgumentException('cti_notify: unusable user id');
    }
    if ($payload === '' || strpos($payload, "\0") !== false) {
        throw new InvalidArgumentException('cti_notify: the payload is empty or holds a zero byte');
    }

    // The daemon runs as the web server's user (or its group): it must be
    // able to rename and delete what is written here.
    $dir = $profilesDir . 'user' . $userId . '/tmp';
    // Another writer may make it at the same moment; only a real failure
    // is reported.
    if (!is_dir($dir) && !@mkdir($dir, 0770, true) && !is_dir($dir)) {
        trigger_error("cti_notify: cannot create $dir: " . (error_get_last()['message'] ?? ''), E_USER_WARNING);
        return false;
    }

    // 'x' creates the file or fails, and never follows a planted link. The
    // name cannot be mistaken for the notification by any poll.
    $temporary = $dir . '/.incoming_call.new.' . bin2hex(random_bytes(8));
    $file = fopen($temporary, 'xb');
    if ($file === false) {
        return false;
    }
    $written = fwrite($file, $payload);
    $ok = $written === strlen($payload) && fflush($file);
    // On disk before it is visible, so a crash cannot leave a torn one.
    if ($ok && function_exists('fsync')) {
        $ok = fsync($file);
    }
    $ok = fclose($file) && $ok;
    if (!$ok || !rename($temporary, $dir . '/incoming_call')) {
        @unlink($temporary);
        return false;
    }
    return true;
}
