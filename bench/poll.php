<?php
// The notification poll as a CRM would write it in PHP: hand over the
// user's incoming_call file once and delete it, else answer 0.
header('Content-Type: text/plain');
$user = $_GET['userid'] ?? null;
if ($user === null || strpos($user, '/') !== false) {
    echo '0';
    return;
}
$path = $_SERVER['PROFILES'] . 'user' . $user . '/tmp/incoming_call';
$text = @file_get_contents($path);
if ($text === false || $text === '') {
    echo '0';
    return;
}
unlink($path);
echo $text;
