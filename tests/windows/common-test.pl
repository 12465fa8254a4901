use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

sub ChangePassword {
    my ($user, $password) = @_;
    open(my $f, '>>', $ENV{CREDFLOW_TEST_ACCOUNTS}) or do { print "{{SE cannot write: $!\n"; return 0; };
    print $f "$user " . md5_hex($password) . "\n";
    close($f);
    print "{{OK Password changed for $user\n";
    return 1;
}
