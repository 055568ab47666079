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
 * A moment as the payload's times are written: ISO 8601 in UTC with
 * milliseconds, e.g. 2026-12-13T07:40:00.123+00:00, which a page's
 * Date.parse() reads. $unixSeconds as microtime(true) gives it.
 */
function cti_time(float $unixSeconds): string
{
    return DateTime::createFromFormat('U.u', sprintf('%.6F', $unixSeconds), new DateTimeZone('UTC'))
        ->format('Y-m-d\TH:i:s.vP');
}

/**
 * Puts $payload in place as user $userId's notification.
 *
 * $profilesDir is the CRM's `profiles` setting as the daemon uses it, but
 * absolute: a relative one is relative to the daemon's working directory,
 * which this PHP process does not share. The user's directory and its tmp/
 * are made when missing; nothing above them is.
 *
 * Throws InvalidArgumentException for a relative profiles directory, for a
 * user id that is not 1 to 64 of A-Z a-z 0-9 . _ @ + - (anything else could
 * lead out of the profiles directory, or reach the daemon changed by the
 * browser's URL encoding, so no poll could name it), and for a payload the
 * daemon could not hand over whole (empty, or holding a zero byte, which ends
 * the text it sends). Returns false when the file system refuses (a PHP
 * warning says why), true once the notification is in place.
 */
function cti_notify(string $profilesDir, string $userId, string $payload): bool
{
    if ($profilesDir === '' || $profilesDir[0] !== '/') {
        throw new InvalidArgumentException('cti_notify: the profiles directory must be an absolute path');
    }
    if (!preg_match('/^[A-Za-z0-9._@+-]{1,64}$/D', $userId)) {
        throw new InvalidArgumentException('cti_notify: unusable user id');
    }
    if ($payload === '' || strpos($payload, "\0") !== false) {
        throw new InvalidArgumentException('cti_notify: the payload is empty or holds a zero byte');
    }

    // The daemon runs as the web server's user (or its group): it must be
    // able to rename and delete what is written here.
    $userDir = $profilesDir . 'user' . $userId;
    $dir = $userDir . '/tmp';
    foreach ([$userDir, $dir] as $level) {
        // Another writer may make it at the same moment; only a real
        // failure is reported.
        if (!is_dir($level) && !@mkdir($level, 0770) && !is_dir($level)) {
            trigger_error("cti_notify: cannot create $level: " . (error_get_last()['message'] ?? ''), E_USER_WARNING);
            return false;
        }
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
