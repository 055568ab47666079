<?php
// The template query in PHP: the template file with its four placeholders
// filled in for the user, read on every request as PHP keeps no state.
$crmUrl = 'http://localhost/crm/';
$text = str_replace(
    ['%{HOST}%', '%{PORT}%', '%{CRM_URL}%', '%{USER_ID}%'],
    ['localhost', $_SERVER['SERVER_PORT'], $crmUrl, $_GET['userid'] ?? ''],
    file_get_contents($_SERVER['TEMPLATE']));
header('Content-Type: text/plain');
header('Content-Length: ' . strlen($text));
echo $text;
