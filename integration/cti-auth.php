<?php
// cti-auth.php: may this browser's CRM session take the calls of the agent
// its /cti/ request names? nginx asks this (auth_request, through the
// location in zez_iredid-cti-auth.conf) before every request it passes to
// zez_iredid. Answers 204 when a CRM user is logged in and is that agent, or
// when the request names no agent (the self-test); 403 otherwise. Anything
// else, a fault here included, refuses the request.
//
// Run it in the PHP-FPM pool that runs the CRM, so that it reads the CRM's
// sessions (session.save_path, session.name, the save handler). nginx hands
// it the browser's cookies and, in the CTI_USER parameter, the agent the
// request names: the snippet's $cti_user, empty for the self-test.
//
// How the CRM keeps the logged-in user: by default the session's user id is
// $_SESSION['user_id'], the id the daemon knows the agent by (the profiles'
// user<ID>). For any other layout write a file that defines
//
//     function cti_auth_session_user(array $session): ?string
//
// returning the logged-in user's id, or null when nobody is logged in, and
// that sets up the session as the CRM's own code does before it calls
// session_start() (session_name(), session_save_path(), a save handler).
// Name that file in the check's nginx location:
//
//     fastcgi_param CTI_AUTH_HOOK /srv/crm/lib/cti_auth_hook.php;
//
// The session is only read (read_and_close): it is neither locked for
// longer than the read nor written, nor kept alive by the polls.

// Refused until proven otherwise: a fatal error further down keeps this
// status, where PHP would otherwise send 200 with display_errors on.
http_response_code(403);
header('Cache-Control: no-store');

$hook = $_SERVER['CTI_AUTH_HOOK'] ?? '';
if ($hook !== '') {
    require $hook;
}

if (!function_exists('cti_auth_session_user')) {
    function cti_auth_session_user(array $session): ?string
    {
        $id = $session['user_id'] ?? null;
        return (is_string($id) || is_int($id)) && (string)$id !== '' ? (string)$id : null;
    }
}

// Whoever the browser's session cookie says is logged in, or null. No cookie,
// no session: nothing is started for a browser that has none.
function cti_auth_logged_in(): ?string
{
    if (!isset($_COOKIE[session_name()]) || !session_start(['read_and_close' => true])) {
        return null;
    }
    return cti_auth_session_user($_SESSION);
}

// A location that does not pass CTI_USER at all must not pass everything as
// a self-test: an absent agent is a refusal, an empty one the self-test.
function cti_auth_allows(?string $asked, ?string $user): bool
{
    return $asked !== null && $user !== null && ($asked === '' || $asked === $user);
}

$asked = $_SERVER['CTI_USER'] ?? null;
if (cti_auth_allows(is_string($asked) ? $asked : null, cti_auth_logged_in())) {
    http_response_code(204);
}
