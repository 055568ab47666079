<?php
// The notification poll as a CRM would write it in PHP: hand over the
// user's incoming_call file once and delete it, else answer 0. The length
// is sent so that the answer is not chunked, like the daemon's.
function answer($text)
{
    header('Content-Type: text/plain');
    header('Content-Length: ' . strlen($text));
    echo $text;
}

$user = $_GET['userid'] ?? null;
if ($user === null || strpos($user, '/') !== false) {
    answer('0');
    return;
}
$path = $_SERVER['PROFILES'] . 'user' . $user . '/tmp/incoming_call';
$text = @file_get_contents($path);
if ($text === false || $text === '') {
    answer('0');
    return;
}
unlink($path);
answer($text);
