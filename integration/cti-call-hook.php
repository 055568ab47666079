<?php
// cti-call-hook.php: the phone system tells the CRM that a call rings an
// extension, and the agent of that extension gets the call on their page
// (written with cti_notify(), handed over by zez_iredid).
//
// The phone system POSTs, form-encoded (application/x-www-form-urlencoded):
//   extension  the extension the call rings, as the phone system names it
//   caller     the caller's number: digits, with a + in front or not; empty
//              or "anonymous" for a number withheld
//   call_id    the phone system's id of the call (a SIP Call-ID, Asterisk's
//              UNIQUEID, FreeSWITCH's uuid)
//   time       when it rang by the phone system's clock, in Unix seconds
//              (fractions allowed)
//   secret     the CRM's shared secret for the hook
// It is answered with one line of text:
//   200  the call is on its way to the agent ("shown"), or was already
//        ("already shown": a retry, or a retransmitted INVITE)
//   400  a field missing or implausible; nothing is written
//   403  the secret missing or wrong; logged, nothing is written
//   404  no agent has that extension; nothing is written
//   405  not a POST: the secret must not travel in a URL, which logs keep
//   500  the hook is not set up, or the notification could not be written
//        (logged; a retry of the same call may succeed)
//
// The CRM sets it up with a small file in its web tree that defines
//
//     function cti_call_hook_setup(): array
//
// returning 'secret' (the shared secret, the CRM's cti_hook_secret),
// 'extensions' (extension => CRM user id, the CRM's cti_extensions),
// 'profiles' (the profiles directory as the daemon uses it, but absolute)
// and 'tmp' (an absolute directory of the CRM's where the hook remembers the
// calls it has handed over), and that may define
//
//     function cti_call_hook_record(string $caller): ?string
//
// returning a link to the caller's record in the CRM, or null where it has
// none; then that file requires this one. The example CRM's
// www/cti-call-hook.php is such a file.

if (!function_exists('cti_notify')) {
    require_once __DIR__ . '/cti_notify.php';
}

// How long a call id is remembered: longer than anything that repeats the
// same call. A SIP INVITE over UDP is retransmitted for 32 s at most (64
// times T1), and a phone system retries a failed hook within seconds. The
// store then holds only the last ten minutes' calls.
const CTI_CALL_HOOK_REMEMBER_SECONDS = 600;
// One request in this many also clears out the calls forgotten, so that no
// request pays for reading the whole store.
const CTI_CALL_HOOK_SWEEP_EVERY = 100;

function cti_call_hook_answer(int $status, string $text): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    echo $text, "\n";
}

// The field's value when it is a plausible one, else null. A field given as
// an array (caller[]=...) is not plausible.
function cti_call_hook_field(array $post, string $name, string $pattern): ?string
{
    $value = $post[$name] ?? null;
    return is_string($value) && preg_match($pattern, $value) ? $value : null;
}

// The call as the page is told of it, or null when a field is implausible.
// A withheld number is an empty caller: the page shows it as unknown.
function cti_call_hook_call(array $post, float $now): ?array
{
    $extension = cti_call_hook_field($post, 'extension', '/^[0-9A-Za-z_.+*#-]{1,32}$/D');
    $caller = cti_call_hook_field($post, 'caller', '/^(\+?[0-9]{1,32}|anonymous|)$/Di');
    // What a Call-ID may hold, printable ASCII, none of it a space.
    $id = cti_call_hook_field($post, 'call_id', '/^[\x21-\x7e]{1,255}$/D');
    $time = cti_call_hook_field($post, 'time', '/^[0-9]{1,10}(\.[0-9]{1,9})?$/D');
    // From 2000 to 2100: a time outside it is a field mixed up, not a clock.
    if ($extension === null || $caller === null || $id === null || $time === null
        || (float)$time < 946684800 || (float)$time >= 4102444800) {
        return null;
    }
    return [
        'id' => $id,
        'caller' => strcasecmp($caller, 'anonymous') === 0 ? '' : $caller,
        'extension' => $extension,
        // The CRM server's own clock: the page judges the call's age by it
        // (a call older than its setting shows as missed), since both the
        // phone system's clock and the agent's may be off.
        'at' => cti_time($now),
        'rang' => cti_time((float)$time),
    ];
}

// Claims the call: the claim's path the first time this call id rings this
// extension within the time remembered, '' for a repeat, null when the store
// cannot be written. The claim is a file made with O_EXCL ('x'), so of two
// repeats racing one wins.
function cti_call_hook_claim(string $store, array $call): ?string
{
    if (!is_dir($store) && !@mkdir($store, 0770) && !is_dir($store)) {
        error_log("cti-call-hook: cannot create $store");
        return null;
    }
    // One call may ring several extensions (a ring group): each agent gets it.
    $claim = $store . '/' . hash('sha256', $call['extension'] . "\0" . $call['id']);
    for ($try = 0; $try < 2; $try++) {
        $file = @fopen($claim, 'x');
        if ($file !== false) {
            fclose($file);
            return $claim;
        }
        $made = @filemtime($claim);
        if ($made === false || time() - $made <= CTI_CALL_HOOK_REMEMBER_SECONDS) {
            return $made === false ? null : '';
        }
        // Forgotten but not yet swept: the call id is free again.
        @unlink($claim);
    }
    return null;
}

function cti_call_hook_sweep(string $store): void
{
    $oldest = time() - CTI_CALL_HOOK_REMEMBER_SECONDS;
    foreach (glob($store . '/*', GLOB_NOSORT) ?: [] as $claim) {
        $made = @filemtime($claim);
        if ($made !== false && $made < $oldest) {
            @unlink($claim);
        }
    }
}

function cti_call_hook_serve(array $server, array $post): void
{
    $now = microtime(true);
    if (($server['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        cti_call_hook_answer(405, 'POST only');
        return;
    }
    $setup = function_exists('cti_call_hook_setup') ? cti_call_hook_setup() : [];
    $secret = $setup['secret'] ?? '';
    if (!is_string($secret) || $secret === '' || !is_array($setup['extensions'] ?? null)
        || !is_string($setup['profiles'] ?? null) || !is_string($setup['tmp'] ?? null) || $setup['tmp'] === '') {
        error_log('cti-call-hook: not set up (cti_call_hook_setup() with a secret, extensions, profiles, tmp)');
        cti_call_hook_answer(500, 'not set up');
        return;
    }
    // Hashed first, so that the comparison takes as long whatever the
    // length of what was given.
    $given = $post['secret'] ?? '';
    if (!is_string($given) || !hash_equals(hash('sha256', $secret), hash('sha256', $given))) {
        error_log('cti-call-hook: refused ' . ($server['REMOTE_ADDR'] ?? 'a client') . ': '
            . ($given === '' ? 'no secret' : 'wrong secret'));
        cti_call_hook_answer(403, 'refused');
        return;
    }
    $call = cti_call_hook_call($post, $now);
    if ($call === null) {
        cti_call_hook_answer(400, 'extension, caller, call_id or time missing or implausible');
        return;
    }
    $user = $setup['extensions'][$call['extension']] ?? null;
    if (!is_string($user) && !is_int($user)) {
        cti_call_hook_answer(404, 'no agent has this extension');
        return;
    }
    if ($call['caller'] !== '' && function_exists('cti_call_hook_record')) {
        $record = cti_call_hook_record($call['caller']);
        if ($record !== null) {
            $call['record'] = $record;
        }
    }

    $store = rtrim($setup['tmp'], '/') . '/cti-calls';
    if (mt_rand(1, CTI_CALL_HOOK_SWEEP_EVERY) === 1) {
        cti_call_hook_sweep($store);
    }
    $claim = cti_call_hook_claim($store, $call);
    if ($claim === '') {
        cti_call_hook_answer(200, 'already shown');
        return;
    }
    try {
        $written = $claim !== null && cti_notify($setup['profiles'], (string)$user, cti_call_payload($call));
    } catch (InvalidArgumentException $unusable) {
        error_log('cti-call-hook: ' . $unusable->getMessage() . " (extension {$call['extension']})");
        $written = false;
    }
    if (!$written) {
        // Not handed over: a retry of this call must not count as a repeat.
        if ($claim !== null) {
            @unlink($claim);
        }
        error_log("cti-call-hook: the call for extension {$call['extension']} could not be written");
        cti_call_hook_answer(500, 'not written');
        return;
    }
    cti_call_hook_answer(200, 'shown');
}

cti_call_hook_serve($_SERVER, $_POST);
